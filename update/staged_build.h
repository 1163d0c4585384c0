// The staged build: whether one waits, and the checks it passes before it is moved in, each made on
// one open of the file, so that all of them look at the same file whatever its name meets
// meanwhile.
#pragma once

#include "common/file_id.h"
#include "common/native_file.h"

/// True when a build is staged under `staged`: a file, not a directory, that is not empty (a torn
/// download is never a program) and, on Linux, is not already the file `current` is (a symbolic
/// link to it). Windows ignores `current`: its moves never follow a link.
bool StagedBuildWaiting(const char* staged, const char* current);

/// The staged build, open for reading from its first check to its last and closed when it goes,
/// before anything is moved. A name that cannot be opened fails every check: unreadable; on Linux
/// no regular file, another user's (neither the run's user nor root), or a link through one of
/// /proc's; on Windows open for writing elsewhere, or held by another process without delete
/// sharing.
class StagedBuild {
 public:
  explicit StagedBuild(const char* name);
  ~StagedBuild();
  StagedBuild(const StagedBuild&) = delete;
  StagedBuild& operator=(const StagedBuild&) = delete;

  /// Nothing has it open for writing: a build still being written is no build, and installed half
  /// written it would fail to start (Linux: ETXTBSY while the writer holds it; Windows: a sharing
  /// violation). Linux asks for a read lease, which the kernel refuses while a writer exists;
  /// where leases cannot be had (a file system without them, root's file in a run without
  /// privileges), nothing is known and the answer is true. Windows: the open itself shares no write
  /// access.
  bool HasNoWriter() const;

  /// Its headers show a complete program for this machine. Linux: a script ("#!") whose interpreter
  /// is a file we may run, or an ELF executable of this machine's class, byte order and
  /// architecture whose loadable segments all lie in the file and whose program interpreter exists.
  /// Windows: an MZ header pointing inside the file at "PE\0\0", an executable image that is no
  /// DLL, built for a machine this Windows runs, with the optional header that machine needs, and
  /// every section's data inside the file. Only the headers are read, whatever the file's size, and
  /// nothing a loader ignores is checked (a checksum, data after the sections such as an
  /// Authenticode signature). What an error page, a download cut short or another machine's build
  /// fails here would fail at its start instead, after the previous build had been moved aside.
  bool IsCompleteProgram() const;

  /// Linux: gives it the permission to run that the build at `current` has when that build is the
  /// run's user's or root's (otherwise, and where `current` is absent, execute permission wherever
  /// read permission is set), never write for the group or others, and never through a symbolic
  /// link or on a file with other names; true when it can then run here: the execute bits (on FAT,
  /// where none is installed, the mount's), no set-id bits, no file capabilities, the run's execute
  /// access, and no noexec mount under it or under the install. Windows: true; its files carry no
  /// execute permission, and any program may be started.
  bool MakeRunnableLike(const char* current);

  /// Puts its data (and on Linux its mode) on disk: a download is rarely synced, and no file
  /// system flushes a file that a rename moves onto a free name, so a power cut could leave the
  /// launcher's name on an empty file. Best effort: a failed sync changes nothing. Windows flushes
  /// only where the file could be opened with write access (not a read-only file).
  void Sync() const;

  /// True when `name` still leads to the file checked: nothing was put under it meanwhile.
  bool IsStillAt(const char* name) const;

  /// The file checked, by identity.
  const FileId& id() const { return id_; }

 private:
  NativeFile file_ = kInvalidFile;
  unsigned long long size_ = 0;
  FileId id_;
  /// The run may change the file through `file_`, and nothing else with it: on Linux its mode (the
  /// file is reached by its own name and has no other), on Windows its data, flushed (it is open
  /// with write access).
  bool changeable_ = false;
};
