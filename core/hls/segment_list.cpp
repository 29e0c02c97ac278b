/*
 * Stores a playlist's segments compactly and rebuilds a full segment whenever one is read.
 * Building goes through set_key and set_section, then add (push_back calls all three): a pending
 * tag becomes a 1-based index into keys_ or sections_ only when a segment follows it, and each
 * per-segment value opens a new run only where it changes. Reads find the run covering an index by
 * binary search over run starts, so segments must be added in increasing index order. operator[]
 * copies the key and section and resolves every URL against base_ at read time.
 */
#include "core/hls/segment_list.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/url/url.hpp"

namespace quillmar::core::hls {
namespace {

std::uint64_t string_memory(const std::string& text) {
    // Short texts live inside the string object.
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

std::uint64_t key_memory(const SegmentKey& key) {
    // Only the heap text inside a key is added here; the variant itself is counted through the
    // capacity of keys_, and a monostate key holds no text.
    if (const auto* aes = std::get_if<Aes128Key>(&key))
        return string_memory(aes->url);
    if (const auto* unsupported = std::get_if<UnsupportedKey>(&key))
        return string_memory(unsupported->description);
    return 0;
}

template <class T>
std::uint64_t vector_memory(const std::vector<T>& values) {
    return values.capacity() * sizeof(T);
}

std::uint32_t checked_u32(std::size_t value) {
    // The playlist loader refuses texts this long long before.
    if (value > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("playlist too large");
    return static_cast<std::uint32_t>(value);
}

}  // namespace

template <class T>
const T& SegmentList::Runs<T>::at(std::uint32_t index) const {
    // With starts {(0,a),(5,b)} and index 7, upper_bound returns end and prev gives (5,b). This
    // needs a run starting at 0, which add always creates for the first segment.
    const auto next = std::upper_bound(
        starts.begin(), starts.end(), index,
        [](std::uint32_t value, const auto& start) { return value < start.first; });
    return std::prev(next)->second;
}

void SegmentList::set_key(SegmentKey key) {
    pending_key_ = std::move(key);
}

void SegmentList::set_section(std::optional<InitSection> section) {
    pending_section_ = std::move(section);
}

void SegmentList::add(std::string_view reference, double duration, std::optional<ByteRange> range,
                      std::uint64_t sequence) {
    if (pending_key_) {
        // A monostate key turns encryption off as index 0 without storing anything; any other key
        // is appended, and current_key_ becomes its 1-based position.
        if (std::holds_alternative<std::monostate>(*pending_key_)) {
            current_key_ = 0;
        } else {
            keys_.push_back(std::move(*pending_key_));
            current_key_ = checked_u32(keys_.size());
        }
        pending_key_.reset();
    }
    if (pending_section_) {
        // An empty section clears the current section the same way.
        if (!*pending_section_) {
            current_section_ = 0;
        } else {
            sections_.push_back(std::move(**pending_section_));
            current_section_ = checked_u32(sections_.size());
        }
        pending_section_.reset();
    }
    const std::uint32_t index = checked_u32(offsets_.size());
    durations_.set(index, duration);
    key_runs_.set(index, current_key_);
    section_runs_.set(index, current_section_);
    // A sequence only opens a run where it breaks the count; for sequences 10,11,12,20 the runs
    // are (0,10) and (3,20).
    if (index == 0 || sequence != sequence_of(index - 1) + 1)
        sequence_starts_.starts.emplace_back(index, sequence);
    // ranges_ stays sorted by index because indexes only grow, and the lower_bound in operator[]
    // relies on this.
    if (range)
        ranges_.emplace_back(index, *range);
    // The offset is taken before the append, so it marks where this URI starts.
    offsets_.push_back(checked_u32(references_.size()));
    references_.append(reference);
    // Checks that the total length still fits in 32 bits, so the next segment's offset can be
    // stored.
    checked_u32(references_.size());
}

void SegmentList::push_back(const MediaSegment& segment) {
    // Both tags are set before each segment, so the segment's own key and section apply rather
    // than any carried over.
    set_key(*segment.key);
    set_section(segment.init_section ? std::optional<InitSection>(*segment.init_section)
                                     : std::nullopt);
    add(segment.url, segment.duration, segment.byte_range, segment.sequence);
}

void SegmentList::shrink() {
    references_.shrink_to_fit();
    offsets_.shrink_to_fit();
    durations_.starts.shrink_to_fit();
    key_runs_.starts.shrink_to_fit();
    section_runs_.starts.shrink_to_fit();
    sequence_starts_.starts.shrink_to_fit();
    ranges_.shrink_to_fit();
    keys_.shrink_to_fit();
    sections_.shrink_to_fit();
}

std::string_view SegmentList::reference(std::size_t index) const {
    // A URI ends where the next one starts; the last URI ends at the end of the buffer.
    const std::size_t end = index + 1 < offsets_.size() ? offsets_[index + 1] : references_.size();
    return std::string_view(references_).substr(offsets_[index], end - offsets_[index]);
}

std::string SegmentList::resolve(std::string_view reference) const {
    // A list without a base holds absolute URLs already. A failed resolution yields an empty
    // string.
    if (base_.empty())
        return std::string(reference);
    return resolve_url_text(base_, reference).value_or(std::string());
}

std::uint64_t SegmentList::sequence_of(std::size_t index) const {
    const auto i = static_cast<std::uint32_t>(index);
    const auto next = std::upper_bound(
        sequence_starts_.starts.begin(), sequence_starts_.starts.end(), i,
        [](std::uint32_t value, const auto& start) { return value < start.first; });
    // With runs (0,10) and (3,20), index 4 gives 20 + (4 - 3) = 21.
    const auto& [from, first] = *std::prev(next);
    return first + (i - from);
}

std::uint32_t SegmentList::key_index(std::size_t index) const {
    return key_runs_.at(static_cast<std::uint32_t>(index));
}

std::uint32_t SegmentList::section_index(std::size_t index) const {
    return section_runs_.at(static_cast<std::uint32_t>(index));
}

double SegmentList::duration(std::size_t index) const {
    return durations_.at(static_cast<std::uint32_t>(index));
}

const SegmentKey& SegmentList::key(std::size_t index) const {
    // The static lets an unencrypted segment return a reference that outlives the call.
    static const SegmentKey none;
    const std::uint32_t key = key_index(index);
    return key == 0 ? none : keys_[key - 1];
}

MediaSegment SegmentList::operator[](std::size_t index) const {
    MediaSegment segment;
    segment.url = resolve(reference(index));
    segment.duration = duration(index);
    const auto i = static_cast<std::uint32_t>(index);
    const auto range = std::lower_bound(
        ranges_.begin(), ranges_.end(), i,
        [](const auto& entry, std::uint32_t value) { return entry.first < value; });
    if (range != ranges_.end() && range->first == i)
        segment.byte_range = range->second;
    if (const std::uint32_t key = key_index(index); key != 0) {
        // The copy keeps the stored key URL as written while the returned one is resolved.
        SegmentKey value = keys_[key - 1];
        if (auto* aes = std::get_if<Aes128Key>(&value))
            aes->url = resolve(aes->url);
        segment.key = std::move(value);
    }
    if (const std::uint32_t section = section_index(index); section != 0) {
        InitSection value = sections_[section - 1];
        value.url = resolve(value.url);
        segment.init_section = std::move(value);
    }
    segment.sequence = sequence_of(index);
    return segment;
}

MediaSegment SegmentList::at(std::size_t index) const {
    if (index >= size())
        throw std::out_of_range("no such segment");
    return (*this)[index];
}

std::uint64_t SegmentList::memory() const {
    // sizeof covers the members themselves; each buffer adds its capacity, and the strings inside
    // keys and sections are added on top.
    std::uint64_t total = sizeof(*this) + string_memory(base_) + string_memory(references_);
    total += vector_memory(offsets_) + vector_memory(durations_.starts) +
             vector_memory(key_runs_.starts) + vector_memory(section_runs_.starts) +
             vector_memory(sequence_starts_.starts) + vector_memory(ranges_) +
             vector_memory(keys_) + vector_memory(sections_);
    for (const auto& key : keys_) total += key_memory(key);
    for (const auto& section : sections_) total += string_memory(section.url);
    return total;
}

}  // namespace quillmar::core::hls
