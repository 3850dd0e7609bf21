// Host code: NTFS content written through libntfs-3g.
#include "Platform/storage/NtfsTree.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

#include "Platform/core/Strings.h"

namespace win::storage {

namespace {

struct UnicodeName {
  ntfschar* text = nullptr;
  int length = 0;
  explicit UnicodeName(const std::string& name) { length = ntfs_mbstoucs(name.c_str(), &text); }
  ~UnicodeName() { std::free(text); }
  UnicodeName(const UnicodeName&) = delete;
  UnicodeName& operator=(const UnicodeName&) = delete;
  bool Valid() const { return length > 0 && length <= 255; }
};

// The MFT reference of `name` in folder `dirRef`, made as `type` when missing; 0 on failure. At
// most the folder and the child are open at once and the child closes first: the library syncs a
// child's name into its folder's index as it closes, and loses inodes when either is open twice.
u64 ChildRef(ntfs_volume* vol, u64 dirRef, const std::string& name, mode_t type) {
  UnicodeName u(name);
  if (!u.Valid()) return 0;
  ntfs_inode* dir = ntfs_inode_open(vol, dirRef);
  if (!dir) return 0;
  u64 ref = ntfs_inode_lookup_by_name(dir, u.text, u.length);
  if (ref != static_cast<u64>(-1)) {
    ref = MREF(ref);
  } else if (ntfs_inode* made = ntfs_create(dir, 0, u.text, static_cast<u8>(u.length), type)) {
    ref = made->mft_no;
    if (ntfs_inode_close(made)) ref = 0;
  } else {
    ref = 0;
  }
  if (ntfs_inode_close(dir)) ref = 0;
  return ref;
}

bool AddEntry(ntfs_volume* vol, const NtfsTreeEntry& entry) {
  std::vector<std::string> parts;
  for (const std::string& p : SplitString(entry.path, '\\'))
    if (!p.empty()) parts.push_back(p);
  if (parts.empty()) return false;
  u64 dirRef = FILE_root;
  for (std::size_t i = 0; dirRef && i + 1 < parts.size(); ++i) dirRef = ChildRef(vol, dirRef, parts[i], S_IFDIR);
  u64 const ref = dirRef ? ChildRef(vol, dirRef, parts.back(), entry.folder ? S_IFDIR : S_IFREG) : 0;
  if (!ref) return false;
  if (!entry.folder && !entry.content.empty()) {
    ntfs_inode* ni = ntfs_inode_open(vol, ref);
    ntfs_attr* data = ni ? ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0) : nullptr;
    s64 const size = static_cast<s64>(entry.content.size());
    bool const written = data && ntfs_attr_pwrite(data, 0, size, entry.content.data()) == size;
    if (data) ntfs_attr_close(data);
    if (!ni || ntfs_inode_close(ni) || !written) return false;
  }
  if (!entry.deleted) return true;
  UnicodeName u(parts.back());
  ntfs_inode* dir = ntfs_inode_open(vol, dirRef);
  ntfs_inode* ni = dir ? ntfs_inode_open(vol, ref) : nullptr;
  if (!u.Valid() || !ni) {
    if (ni) ntfs_inode_close(ni);
    if (dir) ntfs_inode_close(dir);
    return false;
  }
  // ntfs_delete closes both inodes whatever it answers.
  return ntfs_delete(vol, nullptr, ni, dir, u.text, static_cast<u8>(u.length)) == 0;
}

}  // namespace

bool AddNtfsTree(const std::string& image, const std::vector<NtfsTreeEntry>& entries) {
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
  if (!vol) return false;
  bool ok = true;
  for (const NtfsTreeEntry& e : entries) {
    ok = AddEntry(vol, e);
    if (!ok) break;
  }
  return ntfs_umount(vol, FALSE) == 0 && ok;
}

}  // namespace win::storage
