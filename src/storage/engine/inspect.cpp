/*
 * Reads a snapshot's layout through its transaction: the meta and free list, a single page header,
 * or whole bucket trees, whose totals build up in the caller's struct over one shared page walk.
 */
#include "storage/engine/inspect.h"

#include <algorithm>

#include "storage/engine/bucket.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/internal/walk.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {

FileInfo Inspect(Tx& tx) {
  const Meta& m = tx.meta();
  FileInfo info{m.page_size, m.txid, m.hwm, m.freelist};
  auto fl = tx.Page(m.freelist);
  if (!fl) {
    // The failure stays in this field, so the meta values still reach the caller.
    info.free_pages = Fail(fl.error());
  } else {
    // The list may run on into overflow pages: 2 of them at page size 4096 allow 12288 bytes.
    info.free_pages = ReadFreelistPage(fl->p, uint64_t(fl->overflow() + 1) * m.page_size);
  }
  return info;
}

Result<PageInfo> PageAt(Tx& tx, uint64_t id) {
  auto p = tx.Page(id);
  if (!p) return Fail(p.error());
  PageInfo info;
  switch (p->flags()) {
    case kBranchPage:
      info.kind = PageKind::kBranch;
      break;
    case kLeafPage:
      info.kind = PageKind::kLeaf;
      break;
    case kFreelistPage:
      info.kind = PageKind::kFreelist;
      break;
    case kMetaPage:
      info.kind = PageKind::kMeta;
      break;
    default:
      info.kind = PageKind::kUnknown;
  }
  info.count = p->count();
  info.overflow = p->overflow();
  return info;
}

TreeInspector::TreeInspector(Tx& tx) : walk_(std::make_unique<PageWalk>(tx)) {}
// Defined here because the header only forward-declares PageWalk, and unique_ptr needs the
// complete type to delete it.
TreeInspector::~TreeInspector() = default;

Error TreeInspector::AddTree(Bucket& b, TreePages& pages, const std::function<Error()>& stop) {
  if (b.RootPage() == 0) return {};
  return walk_->Tree(b.RootPage(), false, [&](uint64_t, PageView p, int level) -> Error {
    if (stop) {
      // Stopping here leaves this page uncounted but keeps earlier pages in the totals.
      if (Error err = stop()) return err;
    }
    pages.depth = std::max(pages.depth, uint64_t(level));
    pages.overflow += p.overflow();
    (p.flags() == kLeafPage ? pages.leaf : pages.branch)++;
    return {};
  });
}

}  // namespace moxel::storage::engine
