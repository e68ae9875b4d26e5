// The high-level library's path layer (node table, path building, tree
// locks, renames and removals of open files, directory handles) under a
// peer's requests, with a small in-memory tree behind it. The session is fed
// over the stream socket the FSKit backend uses. The first input byte picks
// a valid INIT of one peer and the layer's settings; the rest follows INIT.
#include "LibraryStream.h"

#include "orvelfs3/fuse.h"
#include "orvelfs3/fuse_log.h"
#include "orvelfs3/fuse_opt.h"

#include "ZVChannel/fuse_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Runs one input as a whole file-system session against a tree kept in the global `tree`. The
// entry point splits the first byte into a peer and a variant, rebuilds the tree and hands the
// remaining bytes to the stream runner, which calls serveTree() with a descriptor; the library
// then turns requests into calls of the fs* functions listed in `operations`. Those take the
// tree's lock, resolve a path or handle to a node and return 0, a byte count or a negative errno.
// The tree must be reset before the session starts, since the variant stored in it steers both the
// library's arguments and fsInit().
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Files stay small so that one input's memory does too.
constexpr off_t maxFileSize = 1 << 20;

// A file, directory, link or special file, told apart by the type bits of `mode`. Hard links are
// several `children` entries sharing one node. The node's lifetime follows its shared_ptrs, not
// `links`, which is counted by hand for stat alone.
struct Node {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 1;
  ino_t ino = 0;
  timespec atime{}, mtime{}, ctime{};
  std::string data; // a file's contents or a link's target
  std::map<std::string, std::shared_ptr<Node>> children;
  std::map<std::string, std::string> xattrs;
};
using NodeRef = std::shared_ptr<Node>;

// The layer's settings an input runs with.
enum class Variant { plain, removeImmediately, inodeNumbers, nullPaths, noForget, subdir, count };

// The functions that resolve, add and remove nodes expect `lock` to be held already; the fs*
// operations take it. It is not recursive, so an operation must not call another one while holding
// it.
struct Tree {
  std::mutex lock;
  NodeRef root;
  ino_t nextIno = 1;
  Variant variant = Variant::plain;
  // What open files and directories stand for, so that a null path still finds its node.
  std::map<std::uint64_t, NodeRef> handles;
  // Numbers are not reused within an input, so a released handle finds nothing and gives -EBADF
  // instead of reaching another file.
  std::uint64_t nextHandle = 1;
};
Tree tree;

// Uses up an inode number even if the node is then refused a name. The link count already includes
// the name the node is about to get, plus a directory's own "." entry.
NodeRef makeNode(mode_t mode) {
  auto node = std::make_shared<Node>();
  node->mode = mode;
  node->ino = tree.nextIno++;
  clock_gettime(CLOCK_REALTIME, &node->mtime);
  node->atime = node->ctime = node->mtime;
  if (S_ISDIR(mode)) node->links = 2;
  return node;
}

// Splits "/a/b/c" into its directory's components and the last name.
std::vector<std::string> components(const char* path) {
  std::vector<std::string> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    // Empty parts are dropped, so "/dir//file/" gives dir and file, and "/" gives an empty list.
    // "." and ".." get no special meaning.
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// Follows the first `count` names down from the root; a count of 0 gives the root itself. `out` is
// set only on success. Symbolic links are not followed: one in the middle of a path is -ENOTDIR.
int walk(const std::vector<std::string>& parts, std::size_t count, NodeRef& out) {
  NodeRef node = tree.root;
  for (std::size_t i = 0; i < count; ++i) {
    if (!S_ISDIR(node->mode)) return -ENOTDIR;
    auto child = node->children.find(parts[i]);
    if (child == node->children.end()) return -ENOENT;
    node = child->second;
  }
  out = node;
  return 0;
}

int find(const char* path, NodeRef& out) {
  if (!path) return -EIO;
  auto parts = components(path);
  return walk(parts, parts.size(), out);
}

// The directory that holds `path`'s last name; the root has none.
int parentOf(const char* path, NodeRef& dir, std::string& name) {
  if (!path) return -EIO;
  auto parts = components(path);
  if (parts.empty()) return -EBUSY;
  // Stops one name short, so "/dir/file" ends at dir.
  int res = walk(parts, parts.size() - 1, dir);
  if (res != 0) return res;
  // walk() checks a node's type only before going below it, so the node it ends on is still
  // unchecked: for "/dir/file/x" that is a plain file.
  if (!S_ISDIR(dir->mode)) return -ENOTDIR;
  name = parts.back();
  return 0;
}

// A null path (nullpath_ok) stands for the node of the open handle.
int nodeOf(const char* path, const fuse_open_info* fi, NodeRef& out) {
  if (path) return find(path, out);
  if (!fi) return -EIO;
  // The handle owns its node, so this works even after the last name of an open file was removed.
  auto found = tree.handles.find(fi->fh);
  if (found == tree.handles.end()) return -EBADF;
  out = found->second;
  return 0;
}

void touch(Node& node) {
  clock_gettime(CLOCK_REALTIME, &node.mtime);
  node.ctime = node.mtime;
}

void fill(const Node& node, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = node.ino;
  st->st_mode = node.mode;
  st->st_nlink = node.links;
  st->st_uid = node.uid;
  st->st_gid = node.gid;
  st->st_size = S_ISDIR(node.mode) ? static_cast<off_t>(node.children.size()) : static_cast<off_t>(node.data.size());
  // Rounded up to 512-byte blocks: 8 bytes make (8 + 511) / 512 = 1 block, 513 make 2, and an
  // empty file has 0.
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_atim = node.atime;
  st->st_mtim = node.mtime;
  st->st_ctim = node.ctime;
}

// Gives a node a name without changing the node's own link count: makeNode() has counted the first
// name, and fsLink() counts a further one.
int add(const char* path, NodeRef node) {
  NodeRef dir;
  std::string name;
  if (int res = parentOf(path, dir, name); res != 0) return res;
  if (dir->children.count(name)) return -EEXIST;
  // A subdirectory's ".." is one more link to its parent. This has to read the mode before the
  // next line moves the node away.
  if (S_ISDIR(node->mode)) ++dir->links;
  dir->children.emplace(name, std::move(node));
  touch(*dir);
  return 0;
}

int removeName(const char* path, bool directory) {
  NodeRef dir;
  std::string name;
  if (int res = parentOf(path, dir, name); res != 0) return res;
  auto found = dir->children.find(name);
  if (found == dir->children.end()) return -ENOENT;
  // Keeps the node alive past the erase below, which may drop the last other reference while its
  // link count is still to be lowered.
  NodeRef node = found->second;
  if (directory != S_ISDIR(node->mode)) return directory ? -ENOTDIR : -EISDIR;
  if (directory && !node->children.empty()) return -ENOTEMPTY;
  dir->children.erase(found);
  if (directory) --dir->links;
  --node->links;
  touch(*dir);
  return 0;
}

// Searches directories only, which is enough because callers ask about a directory. The recursion
// ends because directories form no cycle: fsLink() refuses them and fsRename() uses this check to
// keep one from moving below itself.
bool contains(const NodeRef& ancestor, const Node* node) {
  if (ancestor.get() == node) return true;
  for (auto& [name, child] : ancestor->children)
    if (S_ISDIR(child->mode) && contains(child, node)) return true;
  return false;
}

// The stored reference keeps an unlinked file's contents until fsRelease() erases the handle.
std::uint64_t addHandle(NodeRef node) {
  std::uint64_t fh = tree.nextHandle++;
  tree.handles.emplace(fh, std::move(node));
  return fh;
}

using Guard = std::lock_guard<std::mutex>;

int fsGetattr(const char* path, struct stat* st, fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = nodeOf(path, fi, node); res != 0) return res;
  fill(*node, st);
  return 0;
}

int fsReadlink(const char* path, char* buf, std::size_t size) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = find(path, node); res != 0) return res;
  if (!S_ISLNK(node->mode)) return -EINVAL;
  // Also keeps `size - 1` below from wrapping round to a huge number.
  if (size == 0) return -EINVAL;
  // A target that does not fit is cut and still ends in a zero byte: with room for 5, an 8-byte
  // target gives 4 characters. The result is 0, not a length.
  std::size_t n = std::min(size - 1, node->data.size());
  std::memcpy(buf, node->data.data(), n);
  buf[n] = '\0';
  return 0;
}

int fsMknod(const char* path, mode_t mode, dev_t) {
  Guard guard(tree.lock);
  // A mode with no type bits is refused here too, as are directories and devices.
  if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return -EPERM;
  return add(path, makeNode(mode));
}

int fsMkdir(const char* path, mode_t mode) {
  Guard guard(tree.lock);
  // The type comes from this operation and only the permission bits from the request, so a peer
  // cannot make another kind of node here.
  return add(path, makeNode(S_IFDIR | (mode & 07777)));
}

int fsUnlink(const char* path) {
  Guard guard(tree.lock);
  return removeName(path, false);
}

int fsRmdir(const char* path) {
  Guard guard(tree.lock);
  return removeName(path, true);
}

int fsSymlink(const char* target, const char* path) {
  Guard guard(tree.lock);
  auto node = makeNode(S_IFLNK | 0777);
  node->data = target;
  return add(path, std::move(node));
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  Guard guard(tree.lock);
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) return -EINVAL;
  NodeRef fromDir, toDir;
  std::string fromName, toName;
  if (int res = parentOf(from, fromDir, fromName); res != 0) return res;
  if (int res = parentOf(to, toDir, toName); res != 0) return res;
  auto source = fromDir->children.find(fromName);
  if (source == fromDir->children.end()) return -ENOENT;
  NodeRef node = source->second;
  auto target = toDir->children.find(toName);
  NodeRef over = target == toDir->children.end() ? nullptr : target->second;
  // Both names already stand for one node, either the same path or two hard links, and then a
  // rename succeeds without doing anything.
  if (node == over) return 0;
  // No directory goes below itself.
  if (S_ISDIR(node->mode) && contains(node, toDir.get())) return -EINVAL;
  if (flags & RENAME_EXCHANGE) {
    if (!over) return -ENOENT;
    // An exchange moves both ways, so the target must not end up below itself either.
    if (S_ISDIR(over->mode) && contains(over, fromDir.get())) return -EINVAL;
    // Swaps the nodes and leaves the names in place. Both iterators are still valid, as neither
    // map has been changed since they were found.
    std::swap(source->second, target->second);
    if (S_ISDIR(node->mode) != S_ISDIR(over->mode)) {
      // Only one of the two is a directory, so one parent loses a ".." link and the other gains
      // it. Within a single parent the two changes cancel out.
      int shift = S_ISDIR(node->mode) ? 1 : -1;
      fromDir->links -= shift;
      toDir->links += shift;
    }
    return 0;
  }
  if (over) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (S_ISDIR(over->mode) && !S_ISDIR(node->mode)) return -EISDIR;
    if (!S_ISDIR(over->mode) && S_ISDIR(node->mode)) return -ENOTDIR;
    // Also catches a target that holds the source: moving directory /a/b onto /a finds /a not
    // empty. The checks come before the first change, so a refused rename leaves the tree as it
    // was.
    if (S_ISDIR(over->mode) && !over->children.empty()) return -ENOTEMPTY;
    if (S_ISDIR(over->mode)) --toDir->links;
    --over->links;
    // The old entry has to go first, because emplace() below does nothing when the name is still
    // taken.
    toDir->children.erase(target);
  }
  fromDir->children.erase(fromName);
  if (S_ISDIR(node->mode)) {
    --fromDir->links;
    ++toDir->links;
  }
  toDir->children.emplace(toName, node);
  touch(*fromDir);
  touch(*toDir);
  return 0;
}

int fsLink(const char* from, const char* to) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = find(from, node); res != 0) return res;
  // A second name for a directory could close a loop in the tree, and contains() would then
  // recurse without end.
  if (S_ISDIR(node->mode)) return -EPERM;
  if (int res = add(to, node); res != 0) return res;
  // Raised only once the new name is in place, so a failed add() leaves the count right.
  ++node->links;
  return 0;
}

int fsChmod(const char* path, mode_t mode, fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = nodeOf(path, fi, node); res != 0) return res;
  // The type bits stay: changing them would turn a file into a directory under its open handles.
  node->mode = (node->mode & S_IFMT) | (mode & 07777);
  return 0;
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = nodeOf(path, fi, node); res != 0) return res;
  // An id of -1 means to leave that owner unchanged, so a request can set just one of the two.
  if (uid != static_cast<uid_t>(-1)) node->uid = uid;
  if (gid != static_cast<gid_t>(-1)) node->gid = gid;
  return 0;
}

int fsTruncate(const char* path, off_t size, fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = nodeOf(path, fi, node); res != 0) return res;
  if (S_ISDIR(node->mode)) return -EISDIR;
  // Checked before the resize, so a peer's size cannot claim more than 1 MiB for a file. Growth
  // within the limit is filled with zero bytes.
  if (size < 0 || size > maxFileSize) return -EFBIG;
  node->data.resize(static_cast<std::size_t>(size));
  touch(*node);
  return 0;
}

int fsUtimens(const char* path, const timespec tv[2], fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = nodeOf(path, fi, node); res != 0) return res;
  if (tv[0].tv_nsec != UTIME_OMIT) node->atime = tv[0];
  if (tv[1].tv_nsec != UTIME_OMIT) node->mtime = tv[1];
  return 0;
}

int fsOpen(const char* path, fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = find(path, node); res != 0) return res;
  if (S_ISDIR(node->mode)) return -EISDIR;
  if (fi->flags & O_TRUNC) node->data.clear();
  // Each open gets a handle of its own, even for the same file, and keeps it until fsRelease().
  fi->fh = addHandle(node);
  return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_open_info* fi) {
  Guard guard(tree.lock);
  auto node = makeNode(S_IFREG | (mode & 07777));
  // An existing name gives -EEXIST; this operation does not open a file that is already there.
  if (int res = add(path, node); res != 0) return res;
  fi->fh = addHandle(node);
  return 0;
}

int fsRead(const char* path, char* buf, std::size_t size, off_t off, fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = nodeOf(path, fi, node); res != 0) return res;
  if (off < 0) return -EINVAL;
  // Reading at or past the end gives 0 bytes, and past this line the subtraction below cannot
  // wrap. With 8 bytes of data, offset 6 and size 4096, 2 bytes are copied.
  if (static_cast<std::size_t>(off) >= node->data.size()) return 0;
  std::size_t n = std::min(size, node->data.size() - static_cast<std::size_t>(off));
  std::memcpy(buf, node->data.data() + off, n);
  return static_cast<int>(n);
}

int fsWrite(const char* path, const char* buf, std::size_t size, off_t off, fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = nodeOf(path, fi, node); res != 0) return res;
  // The offset is bounded first, so `maxFileSize - off` is not negative when it becomes unsigned.
  // At offset 1048570 there is room for 6 bytes, and a write of 10 is refused whole.
  if (off < 0 || off > maxFileSize || size > static_cast<std::size_t>(maxFileSize - off)) return -EFBIG;
  std::size_t end = static_cast<std::size_t>(off) + size;
  // A write that starts past the end leaves a gap of zero bytes.
  if (node->data.size() < end) node->data.resize(end);
  std::memcpy(node->data.data() + off, buf, size);
  touch(*node);
  return static_cast<int>(size);
}

// Fixed figures: 1024 blocks of 4096 bytes, or 4 MiB, reported as free whatever the tree holds.
int fsStatfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1024;
  st->f_files = st->f_ffree = 1024;
  st->f_namemax = 255;
  return 0;
}

// Serves files and directories alike, since both take handles from one table. Erasing the handle
// frees a node that has no name left.
int fsRelease(const char*, fuse_open_info* fi) {
  Guard guard(tree.lock);
  return tree.handles.erase(fi->fh) ? 0 : -EBADF;
}

int fsSetxattr(const char* path, const char* name, const char* value, std::size_t size, int flags) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = find(path, node); res != 0) return res;
  // Looked up before the assignment below, whose operator[] would itself create the entry.
  bool exists = node->xattrs.count(name) != 0;
  if ((flags & XATTR_CREATE) && exists) return -EEXIST;
  if ((flags & XATTR_REPLACE) && !exists) return -ENODATA;
  node->xattrs[name] = std::string(value, size);
  return 0;
}

int fsGetxattr(const char* path, const char* name, char* value, std::size_t size) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = find(path, node); res != 0) return res;
  auto found = node->xattrs.find(name);
  if (found == node->xattrs.end()) return -ENODATA;
  // A size of 0 asks only for the length. Otherwise the value is given whole or refused with
  // -ERANGE, not cut short.
  if (size == 0) return static_cast<int>(found->second.size());
  if (size < found->second.size()) return -ERANGE;
  std::memcpy(value, found->second.data(), found->second.size());
  return static_cast<int>(found->second.size());
}

int fsListxattr(const char* path, char* list, std::size_t size) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = find(path, node); res != 0) return res;
  std::string names;
  // Names follow one another, each ended by a zero byte: "user.a" and "user.b" make 14 bytes.
  for (auto& [name, value] : node->xattrs) names.append(name).push_back('\0');
  if (size == 0) return static_cast<int>(names.size());
  if (size < names.size()) return -ERANGE;
  std::memcpy(list, names.data(), names.size());
  return static_cast<int>(names.size());
}

int fsRemovexattr(const char* path, const char* name) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = find(path, node); res != 0) return res;
  return node->xattrs.erase(name) ? 0 : -ENODATA;
}

int fsOpendir(const char* path, fuse_open_info* fi) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = find(path, node); res != 0) return res;
  if (!S_ISDIR(node->mode)) return -ENOTDIR;
  fi->fh = addHandle(node);
  return 0;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_fn filler, off_t, fuse_open_info* fi,
              fuse_readdir_flags flags) {
  Guard guard(tree.lock);
  NodeRef node;
  if (int res = nodeOf(path, fi, node); res != 0) return res;
  if (!S_ISDIR(node->mode)) return -ENOTDIR;
  auto plus = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : FUSE_FILL_DIR_DEFAULTS;
  struct stat st;
  fill(*node, &st);
  // Nonzero from the filler means it takes no more entries, which ends the listing without an
  // error. ".." goes without attributes because a node does not know its parent.
  if (filler(buf, ".", &st, 0, plus) || filler(buf, "..", nullptr, 0, FUSE_FILL_DIR_DEFAULTS)) return 0;
  for (auto& [name, child] : node->children) {
    fill(*child, &st);
    if (filler(buf, name.c_str(), &st, 0, plus)) break;
  }
  return 0;
}

int fsReleasedir(const char* path, fuse_open_info* fi) { return fsRelease(path, fi); }

// Tests only that the path exists; the requested permissions are ignored.
int fsAccess(const char* path, int) {
  Guard guard(tree.lock);
  NodeRef node;
  return find(path, node);
}

// Turns on the settings that live in the config; noForget and subdir are arguments built by
// serveTree() instead. Reading the variant without the lock relies on resetTree() having finished
// before the session starts.
void* fsInit(fuse_conn_caps*, fuse_fs_config* config) {
  config->remove_immediately = tree.variant == Variant::removeImmediately;
  config->keep_inode_numbers = config->readdir_inode_lookup = tree.variant == Variant::inodeNumbers;
  config->nullpath_ok = tree.variant == Variant::nullPaths;
  return nullptr;
}

// Built once before the first input. Operations not assigned here stay null.
const fuse_path_operations operations = [] {
  fuse_path_operations ops{};
  ops.getattr = fsGetattr;
  ops.readlink = fsReadlink;
  ops.mknod = fsMknod;
  ops.mkdir = fsMkdir;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.symlink = fsSymlink;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.truncate = fsTruncate;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.statfs = fsStatfs;
  ops.release = fsRelease;
  ops.setxattr = fsSetxattr;
  ops.getxattr = fsGetxattr;
  ops.listxattr = fsListxattr;
  ops.removexattr = fsRemovexattr;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsReleasedir;
  ops.init = fsInit;
  ops.access = fsAccess;
  ops.create = fsCreate;
  ops.utimens = fsUtimens;
  return ops;
}();

// A fresh tree for each input: a root with a directory and a file in it,
// and the subdir module's base.
void resetTree(Variant variant) {
  Guard guard(tree.lock);
  tree.handles.clear();
  tree.nextHandle = 1;
  // Restarting the numbers gives an input the same inodes on each run: root 1, dir 2, file 3. It
  // has to come before the first makeNode().
  tree.nextIno = 1;
  tree.variant = variant;
  tree.root = makeNode(S_IFDIR | 0755);
  auto dir = makeNode(S_IFDIR | 0755);
  auto file = makeNode(S_IFREG | 0644);
  file->data = "contents";
  dir->children.emplace("file", file);
  tree.root->children.emplace("dir", dir);
  // The directory was put in without add(), so its ".." link is counted by hand, taking the root
  // from 2 to 3.
  ++tree.root->links;
}

// Runs the library on the session's end of the socket as a file system
// process does: instance, mount on the descriptor, loop, teardown.
void serveTree(int fd, void*) {
  std::vector<std::string> words = {"fuzz", "-o", "backend=fskit"};
  if (tree.variant == Variant::noForget) words.insert(words.end(), {"-o", "noforget"});
  // With this module a request for "/file" reaches the operations as "/dir/file".
  if (tree.variant == Variant::subdir) words.insert(words.end(), {"-o", "modules=subdir,subdir=/dir"});
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must not change or go away while the
  // arguments are in use.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  fuse_arg_vector args{static_cast<int>(words.size()), argv.data(), 0};
  fuse_instance* instance = fuse_new_31(&args, &operations, sizeof operations, nullptr);
  // the library may hand back a vector of its own making
  if (args.allocated) fuse_opt_free_args(&args);
  // Setting up does not depend on the peer's requests, so a failure here stops the run instead of
  // passing as a handled input.
  if (!instance) std::abort();
  std::string mountpoint = "/dev/fd/" + std::to_string(fd);
  if (fuse_mount(instance, mountpoint.c_str()) != 0) std::abort();
  fuse_loop(instance);
  fuse_unmount(instance);
  fuse_destroy(instance);
}

void quiet(fuse_log_level, const char*, va_list) {}

} // namespace

int LLVMFuzzerInitialize(int*, char***) {
  fuse_set_log_func(quiet);
  return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr unsigned peers = 6;
  // The remainder picks the peer and the quotient the variant: byte 20 gives peer 2 and 20 / 6 =
  // 3, nullPaths. Bytes 0 to 35 cover the 36 pairs, and higher ones repeat them.
  const auto variant = static_cast<Variant>((data[0] / peers) % static_cast<unsigned>(Variant::count));
  resetTree(variant);
  std::uint8_t init[sizeof(fuse_in_header) + sizeof(fuse_init_in_ext)];
  const std::size_t initSize = library_stream_init_request(data[0] % peers, init);
  // The first byte is spent on the choices above, so the peer's requests begin at the second; an
  // input of one byte sends INIT alone.
  library_stream_run(init, initSize, data + 1, size - 1, serveTree, nullptr);
  return 0;
}
