/*
 * Gathers the files around one log into a single deque of entries, each a view with perhaps an
 * open descriptor and perhaps its first bytes, and answers the questions of one read from it. The
 * constructor adds the file at the path and the held files; List and Search add others; Fd, Head
 * and Content open or read only on request. Compressed looks and known heads live in the caller's
 * maps, outlast the survey and are pruned by it. TakeOpen belongs at the end, as it moves
 * descriptors out.
 */
#include "tailer/survey.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace skelmir::tailer {
namespace {

int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void TakeStatus(const struct stat& st, FileView& v) {
  v.size = static_cast<int64_t>(st.st_size);
  v.mtime_ns = MtimeNanos(st);
  v.change_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  v.linked = v.at_path || st.st_nlink > 0;
}

}  // namespace

Survey::Survey(const Source& source, OpenFile at_path, std::vector<OpenFile> held,
               CompressedLooks* looks, KnownHeads* heads)
    : source_(source), dir_(base::Dir(source.path)), looks_(looks), heads_(heads) {
  Entry& path_entry = entries_.emplace_back();
  path_entry.view.id = Identity{at_path.device, at_path.inode};
  // Set before Refresh, because TakeStatus reads it to decide `linked`; the entry itself has to
  // come first, as at_path() returns the front of the deque.
  path_entry.view.at_path = true;
  path_entry.fd = std::move(at_path.fd);
  Refresh(path_entry.view);
  for (OpenFile& h : held) {
    const Identity id{h.device, h.inode};
    if (Find(id) != nullptr) continue;  // the file at the path: opened again
    auto st = base::Fstat(h.fd.get(), source.path);
    if (!st) continue;
    Entry& e = entries_.emplace_back();
    e.view.id = id;
    e.fd = std::move(h.fd);
    TakeStatus(*st, e.view);
  }
}

// A head survives only if an uncompressed entry has its identity. When List never ran, that leaves
// the heads of the file at the path, the held files and any file Search found.
Survey::~Survey() {
  std::erase_if(*heads_, [&](const auto& known) {
    return std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return !e.view.compressed && e.view.id == known.first;
    });
  });
}

// Matches by address, so `v` has to be a view handed out by this survey; a copied FileView finds
// nothing.
Survey::Entry* Survey::EntryOf(FileView& v) {
  for (Entry& e : entries_) {
    if (&e.view == &v) return &e;
  }
  return nullptr;
}

base::Status Survey::List() {
  if (listed_) return base::Ok();
  // A failed listing is remembered, so the directory is not scanned again in this read.
  if (listing_error_) return base::Fail(*listing_error_);
  auto siblings = ListRotatedSiblings(dir_, base::Base(source_.path));
  if (!siblings) {
    listing_error_ = siblings.error();
    return base::Fail(siblings.error());
  }
  std::set<Identity> compressed;
  for (RotatedSibling& s : *siblings) {
    const Identity id{s.device, s.inode};
    Entry* entry = nullptr;
    if (!s.compressed) {
      for (Entry& e : entries_) {
        if (e.view.id == id && !e.view.compressed) entry = &e;
      }
      // Listed under the log's own name meanwhile: the file at the path.
      if (entry != nullptr && entry->view.at_path) continue;
    } else {
      compressed.insert(id);
    }
    if (entry == nullptr) entry = &entries_.emplace_back();
    FileView& v = entry->view;
    v.id = id;
    v.name = std::move(s.name);
    v.uncompressed_name = std::move(s.uncompressed_name);
    v.compressed = s.compressed;
    v.generation = s.generation;
    v.linked = true;
    // An open descriptor has already given size and times through fstat; the listing's values
    // serve only entries without one.
    if (!entry->fd.valid()) {
      auto ns = s.mod_time.UnixNano();
      v.size = s.size;
      v.mtime_ns = ns ? *ns : 0;
      v.change_ns = s.change_ns;
    }
  }
  // Reached only after a successful listing: a failed one says nothing about which compressed
  // files are gone, so their looks stay.
  std::erase_if(*looks_, [&](const auto& look) { return !compressed.contains(look.first); });
  listed_ = true;
  return base::Ok();
}

std::vector<FileView*> Survey::Plain() {
  std::vector<FileView*> out;
  for (Entry& e : entries_) {
    if (!e.view.at_path && !e.view.compressed) out.push_back(&e.view);
  }
  return out;
}

// With "access.log.2" and "access.log.2.gz" both present, the second is left out. A held file
// whose name is gone has an empty name and so hides no compressed copy.
std::vector<FileView*> Survey::Compressed() {
  std::set<std::string_view> plain_names;
  for (Entry& e : entries_) {
    if (!e.view.compressed && !e.view.name.empty()) plain_names.insert(e.view.name);
  }
  std::vector<FileView*> out;
  for (Entry& e : entries_) {
    if (e.view.compressed && !plain_names.contains(e.view.uncompressed_name)) out.push_back(&e.view);
  }
  return out;
}

FileView* Survey::Find(Identity id) {
  for (Entry& e : entries_) {
    if (e.view.id == id && !e.view.compressed) return &e.view;
  }
  return nullptr;
}

// Finding no file is a success holding null, distinct from an error. A found file becomes an entry
// without a name, reachable by its descriptor alone, and Plain returns it from then on.
base::Result<FileView*> Survey::Search(Identity id) {
  if (FileView* v = Find(id)) return v;
  auto found = FindIdentity(dir_, id.device, id.inode);
  if (!found) return base::Fail(found.error());
  if (!*found) return static_cast<FileView*>(nullptr);
  Entry& e = entries_.emplace_back();
  e.view.id = id;
  e.fd = std::move((*found)->fd);
  Refresh(e.view);
  return &e.view;
}

int Survey::Fd(FileView& v) {
  Entry* e = EntryOf(v);
  if (e == nullptr || v.compressed) return -1;
  if (e->fd.valid()) return e->fd.get();
  if (v.name.empty()) return -1;
  auto file = OpenRegular(base::JoinPath(dir_, v.name));
  // The name may have passed to another file between listing and opening, so the identity is
  // compared before the descriptor is kept.
  if (!file || file->device != v.id.device || file->inode != v.id.inode) return -1;
  e->fd = std::move(file->fd);
  return e->fd.get();
}

const std::string& Survey::Head(FileView& v) {
  Entry* e = EntryOf(v);
  if (e->head) return *e->head;
  const size_t expected = static_cast<size_t>(std::min(v.size, agentstate::kMaxFingerprintBytes));
  auto known = heads_->find(v.id);
  // A cached head counts only with the same nonzero status change and the length the present size
  // calls for; a change time of 0 means unknown and forces a read.
  if (known != heads_->end() && known->second.change_ns == v.change_ns && v.change_ns != 0 &&
      known->second.head.size() == expected) {
    e->head = known->second.head;
    return *e->head;
  }
  const int fd = Fd(v);
  auto head = fd < 0 ? base::Result<std::string>(std::string())
                     : ReadHead(fd, agentstate::kMaxFingerprintBytes, source_.path);
  e->head = head ? std::move(*head) : std::string();
  // A failed read leaves an empty head in this survey but nothing in the shared map, so the next
  // read tries again.
  if (fd >= 0 && head) (*heads_)[v.id] = KnownHead{v.change_ns, *e->head};
  return *e->head;
}

void Survey::Refresh(FileView& v) {
  Entry* e = EntryOf(v);
  if (e == nullptr || !e->fd.valid()) return;
  auto st = base::Fstat(e->fd.get(), source_.path);
  if (!st) return;
  TakeStatus(*st, v);
  // Grown since its first bytes were read: read them again when asked.
  if (e->head && static_cast<int64_t>(e->head->size()) < std::min(v.size, agentstate::kMaxFingerprintBytes)) {
    // This destroys the string Head returned a reference to, so such a reference must not be kept
    // across Refresh.
    e->head.reset();
  }
}

const CompressedContent* Survey::Content(FileView& z, int64_t decide_up_to) {
  CompressedLook& look = (*looks_)[z.id];
  const bool same_file = look.decided_up_to >= 0 && look.change_ns == z.change_ns && look.size == z.size;
  // For an unchanged file, an unreadable result stands, and so does a content size within the
  // bound already decided. With a bound of 1000000, a size of 800000 answers any request, while a
  // size above 1000000 is read again for a request of 2000000.
  const bool decided = same_file && (!look.content || look.content->size <= look.decided_up_to ||
                                     decide_up_to <= look.decided_up_to);
  if (!decided) {
    // The head is always read whole: a content up to its bound is decided.
    look = CompressedLook{.change_ns = z.change_ns,
                          .size = z.size,
                          .decided_up_to = std::max(decide_up_to, agentstate::kMaxFingerprintBytes),
                          .content = ReadCompressedContent(base::JoinPath(dir_, z.name), decide_up_to)};
  }
  // Points into the shared map: a later call for the same file with a higher bound may replace
  // what it points to.
  return look.content ? &*look.content : nullptr;
}

// Identities without an open descriptor are skipped, so the result can be shorter than `ids`.
std::vector<OpenFile> Survey::TakeOpen(const std::vector<Identity>& ids) {
  std::vector<OpenFile> out;
  for (const Identity& id : ids) {
    for (Entry& e : entries_) {
      if (e.view.id != id || e.view.compressed || !e.fd.valid()) continue;
      out.push_back(OpenFile{std::move(e.fd), id.device, id.inode});
      break;
    }
  }
  return out;
}

}  // namespace skelmir::tailer
