#pragma once
// A read-only value that many records hold at once without a copy each: the segments under one
// key or initialisation-section tag of a playlist all point to that tag's single value.
//
// Immutable once made: any thread.
#include <memory>
#include <utility>

namespace quillmar::core::hls {

template <class T>
class Shared {
  public:
    // Empty: no value (a segment without a section, or without encryption).
    Shared() = default;
    Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit

    explicit operator bool() const { return value_ != nullptr; }
    // An empty one reads as a default-made T.
    const T& operator*() const { return value_ ? *value_ : empty(); }
    const T* operator->() const { return &**this; }
    // Whether both hold the same object (not only equal values).
    bool same_object(const Shared& other) const { return value_ == other.value_; }
    void reset() { value_.reset(); }

    // By value: both empty, or both holding equal values.
    bool operator==(const Shared& other) const {
        if (!value_ || !other.value_)
            return !value_ && !other.value_;
        return value_ == other.value_ || *value_ == *other.value_;
    }
    bool operator==(const T& other) const { return value_ && *value_ == other; }

  private:
    static const T& empty() {
        static const T value{};
        return value;
    }
    std::shared_ptr<const T> value_;
};

}  // namespace quillmar::core::hls
