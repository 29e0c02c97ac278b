/*
 * Turns clicks and key moves in a download list into the controller's selection by remembering an
 * anchor id and the ids kept beside it. choose and moveTo set the anchor; a Shift press goes to
 * extend, which unites the kept ids with the range the list's Range callback returns from the
 * anchor to the target. idsOfRows builds such a range from row numbers through a row-to-id
 * callback.
 */
#include "app/src/ui/selection_anchor.hpp"

#include "app/src/controller/downloads_controller.hpp"

#include <utility>

namespace quillmar::ui {

std::vector<std::int64_t> idsOfRows(int a, int b,
                                    const std::function<std::int64_t(int row)>& idAt) {
    // A row of -1 means not shown, and an empty range makes extend re-anchor at its target.
    if (a < 0 || b < 0) {
        return {};
    }
    // Either order gives the same list: rows 5 and 2 yield the ids of rows 2, 3, 4, 5.
    if (a > b) {
        std::swap(a, b);
    }
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(b - a + 1));
    for (int row = a; row <= b; ++row) {
        ids.push_back(idAt(row));
    }
    return ids;
}

void SelectionAnchor::anchorAt(std::int64_t id, QSet<std::int64_t> kept) {
    anchor_ = id;
    kept_ = std::move(kept);
}

void SelectionAnchor::extend(DownloadsController& controller, std::int64_t to) {
    std::vector<std::int64_t> range = anchor_ ? range_(*anchor_, to) : std::vector<std::int64_t>{};
    if (range.empty()) {
        // No anchor, or one no longer shown: the range starts here.
        anchorAt(to, {});
        range = {to};
    }
    // kept_ is fixed when the anchor is set, so a second Shift replaces only the previous range
    // and never grows the kept set.
    QSet<std::int64_t> selection = kept_;
    selection.unite(QSet<std::int64_t>(range.begin(), range.end()));
    controller.setSelection(selection);
}

void SelectionAnchor::choose(DownloadsController& controller, std::int64_t id,
                             Qt::KeyboardModifiers modifiers) {
    if (modifiers.testFlag(Qt::ShiftModifier)) {
        extend(controller, id);
    } else if (modifiers.testFlag(Qt::ControlModifier)) {
        controller.select(id, true);
        // The selection after this call is kept, so a later Shift adds its range beside it.
        anchorAt(id, controller.selection());
    } else {
        controller.select(id);
        anchorAt(id, {});
    }
}

void SelectionAnchor::moveTo(DownloadsController& controller, std::optional<std::int64_t> from,
                             std::int64_t to, Qt::KeyboardModifiers modifiers) {
    if (modifiers.testFlag(Qt::ShiftModifier)) {
        // With Shift and no anchor yet, the range starts from the download the keyboard left.
        if (!anchor_ && from) {
            anchorAt(*from, {});
        }
        extend(controller, to);
    } else if (!modifiers.testFlag(Qt::ControlModifier)) {
        // Already the selection: no change to announce.
        if (!(controller.selection().size() == 1 && controller.selection().contains(to))) {
            controller.select(to);
        }
        anchorAt(to, {});
    }
}

}  // namespace quillmar::ui
