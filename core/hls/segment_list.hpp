#pragma once
// The segments of a media playlist, kept at a few times the size of their text: the playlist's
// URL once, each segment's URI as written in one shared buffer, each key or section tag once,
// and the other values (duration, key, section, sequence) only where they change. A segment's
// absolute URLs are made when it is asked for, so a long playlist URL is not copied into every
// segment.
//
// Built by the parser, then read only: any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/hls/shared_value.hpp"

namespace quillmar::core::hls {

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

struct InitSection {
    std::string url;
    std::optional<ByteRange> byte_range;
    bool operator==(const InitSection&) const = default;
};

using Iv = std::array<std::uint8_t, 16>;

struct Aes128Key {
    std::string url;
    std::optional<Iv> iv;
    bool operator==(const Aes128Key&) const = default;
};

struct UnsupportedKey {
    // METHOD, a blank and the KEYFORMAT in parentheses: "SAMPLE-AES (identity)".
    std::string description;
    bool operator==(const UnsupportedKey&) const = default;
};

// monostate: the segment is not encrypted.
using SegmentKey = std::variant<std::monostate, Aes128Key, UnsupportedKey>;

// One segment with its URLs absolute.
struct MediaSegment {
    std::string url;
    double duration = 0.0;
    std::optional<ByteRange> byte_range;
    // An empty key reads as "not encrypted".
    Shared<SegmentKey> key;
    Shared<InitSection> init_section;
    std::uint64_t sequence = 0;
};

class SegmentList {
  public:
    // Yields each segment by value, its URLs resolved.
    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = MediaSegment;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = MediaSegment;

        Iterator() = default;
        Iterator(const SegmentList* list, std::size_t index) : list_(list), index_(index) {}
        MediaSegment operator*() const { return (*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            auto old = *this;
            ++index_;
            return old;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        const SegmentList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    SegmentList() = default;
    // Segments whose URIs resolve against `base`, an absolute URL in normal form.
    explicit SegmentList(std::string base) : base_(std::move(base)) {}

    // --- building: the key and section tags in force apply to the segments added after them.
    // Key and section URLs are kept as written. A monostate key: not encrypted.
    void set_key(SegmentKey key);
    void set_section(std::optional<InitSection> section);
    // `reference` as written (trimmed); the caller checked that it resolves.
    void add(std::string_view reference, double duration, std::optional<ByteRange> range,
             std::uint64_t sequence);
    // A segment whose URLs are absolute already (a list made without a base).
    void push_back(const MediaSegment& segment);

    // --- reading
    std::size_t size() const { return offsets_.size(); }
    bool empty() const { return offsets_.empty(); }
    // Segment `index` with its URLs resolved now. A URL that no longer resolves comes out
    // empty, which a request refuses.
    MediaSegment operator[](std::size_t index) const;
    MediaSegment at(std::size_t index) const;
    MediaSegment front() const { return (*this)[0]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

    // Reads that resolve nothing, for passes over every segment.
    double duration(std::size_t index) const;
    // The key in force for the segment, its URL as written.
    const SegmentKey& key(std::size_t index) const;
    bool has_init_section(std::size_t index) const { return section_index(index) != 0; }

    // The bytes this list holds, its buffers counted at their capacity.
    std::uint64_t memory() const;
    // Gives back what the buffers hold in reserve, once the list is complete.
    void shrink();

  private:
    // A value per segment kept only where it changes: (first segment, value), in order.
    template <class T>
    struct Runs {
        std::vector<std::pair<std::uint32_t, T>> starts;
        void set(std::uint32_t index, const T& value) {
            if (starts.empty() || !(starts.back().second == value))
                starts.emplace_back(index, value);
        }
        // Segment `index` falls in a run: the first segment starts one.
        const T& at(std::uint32_t index) const;
    };

    std::string_view reference(std::size_t index) const;
    std::string resolve(std::string_view reference) const;
    std::uint64_t sequence_of(std::size_t index) const;
    std::uint32_t key_index(std::size_t index) const;
    std::uint32_t section_index(std::size_t index) const;

    std::string base_;
    // Every segment's URI as written, end to end; segment i's starts at offsets_[i].
    std::string references_;
    std::vector<std::uint32_t> offsets_;
    Runs<double> durations_;
    Runs<std::uint32_t> key_runs_;      // 1 + index in keys_; 0: none
    Runs<std::uint32_t> section_runs_;  // 1 + index in sections_; 0: none
    // Where the media sequence does not go on by one.
    Runs<std::uint64_t> sequence_starts_;
    // The segments with a byte range, by segment index.
    std::vector<std::pair<std::uint32_t, ByteRange>> ranges_;
    std::vector<SegmentKey> keys_;
    std::vector<InitSection> sections_;
    // Tags seen but not yet used by a segment: a tag no segment follows costs nothing.
    std::optional<SegmentKey> pending_key_;
    std::optional<std::optional<InitSection>> pending_section_;
    std::uint32_t current_key_ = 0;
    std::uint32_t current_section_ = 0;
};

}  // namespace quillmar::core::hls
