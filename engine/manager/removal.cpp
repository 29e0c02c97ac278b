#include "engine/manager/removal.hpp"

#include "engine/manager/bulk.hpp"

namespace quillmar::engine {

std::expected<void, Error> remove_download(Manager& manager, std::int64_t id, bool delete_files) {
    return remove_downloads(manager, std::span(&id, 1), delete_files);
}

}  // namespace quillmar::engine
