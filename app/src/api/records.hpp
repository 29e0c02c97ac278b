#pragma once
// The records and enums the UI reads from and sends to the engine. They are the engine API's own
// definitions (one definition and one codec for both halves); this header adds what only the UI
// needs: the enums' value names and text forms ("PowerAction.exitApp"), value hashes, and the
// conversions between the records' UTF-8 texts and Qt's. Plain values: any thread.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/api/records.hpp"

namespace quillmar::ui {

namespace wire = quillmar::engine::api;

using wire::BrowserIntegration;
using wire::Category;
using wire::ChecksumKind;
using wire::DownloadItem;
using wire::DownloadKind;
using wire::DownloadStatus;
using wire::HttpHeader;
using wire::IncomingKind;
using wire::IncomingReply;
using wire::IncomingRequest;
using wire::PowerAction;
using wire::Schedule;
using wire::Settings;
using wire::StartMode;
using wire::StreamVariant;
using wire::ToolInstallProgress;
using wire::UpdateInfo;
using wire::UrlInfo;
using wire::VideoToolsInfo;

// The value's name as the UI spells it ("exitApp", "useBrowser", "completed").
std::string_view valueName(Category value);
std::string_view valueName(ChecksumKind value);
std::string_view valueName(DownloadKind value);
std::string_view valueName(DownloadStatus value);
std::string_view valueName(IncomingKind value);
std::string_view valueName(IncomingReply value);
std::string_view valueName(PowerAction value);
std::string_view valueName(StartMode value);

// The text form: the enum's name, a point and the value's name ("PowerAction.exitApp").
template <wire::ApiEnum E>
QString enumText(E value) {
    const std::string_view name = valueName(value);
    return QString::fromUtf8(wire::EnumInfo<E>::name.data(),
                             static_cast<qsizetype>(wire::EnumInfo<E>::name.size())) +
           QLatin1Char('.') + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// The record's own value with the given index, or nothing outside the enum.
template <wire::ApiEnum E>
std::optional<E> enumAt(std::int64_t index) {
    if (index < 0 || index >= wire::EnumInfo<E>::count) {
        return std::nullopt;
    }
    return static_cast<E>(index);
}

// ---- texts ---------------------------------------------------------------------------------

inline QString qstr(const std::string& utf8) {
    return QString::fromStdString(utf8);
}
inline std::optional<QString> qstr(const std::optional<std::string>& utf8) {
    if (!utf8) {
        return std::nullopt;
    }
    return QString::fromStdString(*utf8);
}
inline std::string utf8(const QString& text) {
    return text.toStdString();
}
inline std::optional<std::string> utf8(const std::optional<QString>& text) {
    if (!text) {
        return std::nullopt;
    }
    return text->toStdString();
}

// ---- hashing -------------------------------------------------------------------------------
// Equal records hash equal: the hash of a record is the exclusive or of its fields' hashes, a
// list contributing the combined hashes of its items and an absent option a fixed value.

namespace detail {

inline std::size_t mixList(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <class T>
std::size_t fieldHash(const T& value);

template <class T>
std::size_t fieldHash(const std::optional<T>& value) {
    return value ? fieldHash(*value) : std::size_t{0x5bd1e995};
}

template <class T>
std::size_t fieldHash(const std::vector<T>& values) {
    std::size_t seed = values.size();
    for (const auto& v : values) {
        seed = mixList(seed, fieldHash(v));
    }
    return seed;
}

template <class T>
std::size_t fieldHash(const T& value) {
    if constexpr (wire::ApiRecord<T>) {
        std::size_t h = 0;
        std::apply([&](const auto&... field) { ((h ^= fieldHash(field)), ...); }, T::tie(value));
        return h;
    } else if constexpr (std::is_enum_v<T>) {
        return std::hash<std::underlying_type_t<T>>{}(
            static_cast<std::underlying_type_t<T>>(value));
    } else {
        return std::hash<T>{}(value);
    }
}

}  // namespace detail

template <wire::ApiRecord R>
std::size_t valueHash(const R& record) {
    return detail::fieldHash(record);
}

// For unordered containers keyed by a record.
struct RecordHash {
    template <wire::ApiRecord R>
    std::size_t operator()(const R& record) const {
        return valueHash(record);
    }
};

}  // namespace quillmar::ui
