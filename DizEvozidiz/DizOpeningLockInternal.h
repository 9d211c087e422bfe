#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizOpeningLockInternal.h is internal to the store and its extensions"
#endif

// The lock that lets one opening of a database file at a time judge it, across processes.
//
// An opening judges what it finds beside the file (whether another process has the file open, a
// WAL of another copy, the file as the last run left it at rest) and, where it finds itself alone,
// learns the file's pages and records the file at rest, which every process's checks compare their
// own writing with from then on. Two openings inside the time one takes for that would both find
// themselves alone, and the later one's record, taken while the other commits and checkpoints,
// would make the other take its own writing for a copy written over the file. So the judgement and
// the record are one step: an opening holds this lock from before it looks at the file until its
// start-up has written the record (or found it has none to write), and the next opening waits for
// it, and then finds the first one's SQLite locks on the file: a peer.
//
// The lock is an advisory lock (flock) on "<path>-opening" beside the database file, which stays
// there (removing it would let a waiting opening and a new one lock two different files). It
// belongs to the open file description, not the process: SQLite's own POSIX locks on the database
// file are never touched, and a process forked meanwhile does not keep it once it is released. A
// folder where the file cannot be made (read-only) has no other store writing either: the opening
// goes on without it.

#include <sqlite3.h>

#include <string>

class DizOpeningLock {
 public:
  // Seconds an opening waits for another one's before it goes on without the lock (told): an
  // opening that takes longer is stuck (a stopped process), and its peers must still open.
  static constexpr double kWaitSeconds = 60;
  // Seconds of waiting after which the wait is logged.
  static constexpr double kTellAfterSeconds = 5;

  // Takes the lock of the file at `databasePath`, waiting for another opening's.
  static DizOpeningLock take(const std::string& databasePath);
  static std::string pathFor(const std::string& databasePath) { return databasePath + "-opening"; }

  DizOpeningLock() = default;
  DizOpeningLock(DizOpeningLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DizOpeningLock& operator=(DizOpeningLock&& other) noexcept;
  DizOpeningLock(const DizOpeningLock&) = delete;
  DizOpeningLock& operator=(const DizOpeningLock&) = delete;
  ~DizOpeningLock() { release(); }

  bool held() const { return fd_ >= 0; }
  // Lets the next opening in (nothing when not held).
  void release();

 private:
  int fd_ = -1;
};

// Beside other processes of the store (an opening that found the file open elsewhere), the start
// learns the file's pages while they hold it: what it reads must be one state of the file, never
// pages of two, or the record it writes later from them names pages no file held, and the other
// processes take their own writing for a copy written over the file. Only a checkpoint writes the
// file, under SQLite's checkpoint lock: this holds that lock for its life (taken through the wrapped
// file, so that the store's own hook does not take it for a checkpoint of its own), and the other
// processes' checkpoints wait, or give up as busy, meanwhile. A lock not had within the wait given
// (a checkpoint held up by a reader) is gone without, as before there was this lock (told where
// `tell` says so). The live checks that compare the file with the record its processes keep hold
// them off so too, for a moment each.
class DizCheckpointsHeldOff {
 public:
  // `file`: a database file of this process's handles, whose shared memory is open.
  DizCheckpointsHeldOff(sqlite3_file* file, const std::string& databasePath, double waitSeconds, bool tell);
  ~DizCheckpointsHeldOff();
  DizCheckpointsHeldOff(const DizCheckpointsHeldOff&) = delete;
  DizCheckpointsHeldOff& operator=(const DizCheckpointsHeldOff&) = delete;

  bool held() const { return held_ != nullptr; }

 private:
  sqlite3_file* held_ = nullptr;  // the wrapped file, while the lock is held
};
