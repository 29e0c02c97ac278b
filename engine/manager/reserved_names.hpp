#pragma once
// The names whose files a removal is still to delete, by the removed download's id: no download
// takes one of them until the files are gone, so a deletion that runs without the state lock
// never reaches a new download's files. Names compare as the name rules compare them (folder
// spelling and letter case aside).
//
// Thread affinity: used under the manager's state mutex.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmar::engine {

class ReservedNames {
  public:
    // Download `id`'s files under `name` in `folder` are to be deleted. An id may hold several
    // names (a run that ended under another name than the one it was removed with).
    void reserve(std::int64_t id, std::string_view folder, std::string_view name);
    // Its files are gone (or were never to go): every name of the id is free again.
    void release(std::int64_t id);
    bool reserved(std::string_view folder, std::string_view name) const;
    bool empty() const { return by_id_.empty(); }

  private:
    std::unordered_multimap<std::int64_t, std::string> by_id_;
    std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace quillmar::engine
