// The file scan: `FileScanner` walks the scan paths and takes each entry
// through named stages, declared below in the order they run; the facts
// record of a reported file (`SampleInfo`) and the hashing of a file's
// content. The file facts it shares with the log scan are in fileinfo.h.
//
// A file is read at most once: one descriptor is opened for typing and the
// same descriptor reads the content, which then feeds the three digests and
// every YARA rule set. Files ruled out by the cheap checks are never read.
// Entries that are not regular files are never opened.
//
// Inputs are explicit: the settled run settings and the signature store
// (both read-only, and both must outlive the scanner), the event sink, and
// the hand-offs (the log scan of log files, the deep dive of dump files, the
// housekeeping, the sample upload). The scanner owns its YARA scanners and
// buffers. Its methods are called from one thread; `Run` may use worker
// threads of its own (`settings.threads`). Failures of single files end
// that file's scan (with a Debug event where the system defines one);
// nothing is returned.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/files.h"  // PermissionText, part of a reported file's facts
#include "common/status.h"
#include "common/unique_fd.h"
#include "log/event.h"
#include "rulehub/rulehub.h"
#include "scanner/evidence.h"
#include "scanner/progress.h"
#include "scanner/reasons.h"
#include "scanner/rescontrol.h"
#include "scanner/settings.h"
#include "scanner/sink.h"
#include "scanner/walk.h"

namespace zorva::scanner {

// The facts of one reported file.
struct SampleInfo {
  std::string name;
  std::string ext;
  int32_t score = 0;
  int64_t size = 0;
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::string fileType;
  std::chrono::system_clock::time_point created{};
  std::chrono::system_clock::time_point modified{};
  std::chrono::system_clock::time_point accessed{};
  std::optional<std::string> firstbytes;  // the first 20 bytes, when there are 20
  std::string permissions;

  // The event fields of the reported file.
  log::Event getMap() const;
};

// Lower-case hex MD5, SHA-1 and SHA-256 of a buffer, in one pass; a kind
// not asked for stays empty.
Digests HashContent(std::string_view data, DigestKinds kinds = {});

class LogScanner;

// Deleter of a region mapped with mmap.
struct UnmapRegion {
  size_t length = 0;
  void operator()(char* p) const;
};

// A file's content, read into storage that is reused from file to file: it
// grows to the largest file read so far (in whole 2 MiB steps, mapped
// straight from the system) and is never cleared byte by byte, every byte
// of the content being written by the read.
class ReadBuffer {
 public:
  std::string_view view() const { return {store_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Reads until `want` bytes are held or the file ends; 0, or the errno of a
  // failed read (the bytes read so far stay) or of storage that could not
  // be had (then nothing is held).
  int ReadUpTo(int fd, size_t want);

 private:
  int grow(size_t want);

  std::unique_ptr<char, UnmapRegion> store_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// What the file scan hands on to others.
struct FileScanHandOffs {
  // Log files met by the walk are also scanned line by line; null: not.
  LogScanner* logs = nullptr;
  // Called after every `filecycle`+1 entries (memory housekeeping).
  std::function<void()> housekeeping;
  // Sends one file to the sample server; empty: no server configured.
  std::function<Status(const std::string& path)> upload;
  // Counts the run's files and follows the work on each; null: not.
  RunTally* tally = nullptr;
};

// The deep dive of one dump file met by the file scan (or the DeepDive
// module's image), with the run's default YARA rule sets.
void DeepDiveFile(const std::string& target, const RunSettings& settings, const rulehub::RuleHub& rules,
                  EventSink& sink, const std::function<void()>& housekeeping);

class OrderedWork;

class FileScanner {
 public:
  // Makes the YARA scanners of the store's default rule sets (time limit
  // `kFileYaraTimeout` each) and of its combined file-name rule, for the
  // walk's thread; `Run` makes a set per worker (`settings.threads`).
  FileScanner(const RunSettings& settings, const rulehub::RuleHub& rules, EventSink& sink, FileScanHandOffs handOffs);
  ~FileScanner();
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  // The FileScan module: announces and walks every scan path (with a live
  // status line on a terminal), then reports the counts and the time taken.
  // The walk and the path tests stay on this thread and the other stages
  // run on `settings.threads` workers (none: all on this thread); every
  // entry's events, CSV lines and hand-offs are reported on this thread in
  // the walk's order, so the output does not depend on the workers.
  void Run();
  // One entry of the walk: the stages below, then `Report`, then the
  // housekeeping count. An entry that came with an error is skipped.
  WalkResult ScanEntry(const std::string& path, const struct stat& info, const Status& err);

  // One running program's file, reported as `path` but read through
  // `openPath` (its /proc/PID/exe link, which reaches a deleted file too):
  // the path tests and the stages, on this thread. Not counted in `Counts`.
  void ScanProgramFile(const std::string& path, const std::string& openPath, const struct stat& info);

  // What one thread needs to scan contents: its YARA scanners, the gate of
  // the file-name IOCs and the reused read buffer.
  struct Worker {
    explicit Worker(const rulehub::RuleHub& rules);
    std::vector<ScannerSlot> scanners;  // one per default rule set
    FileNameEvidence fileNames;
    ReadBuffer content;
  };

  // What the stages learn about one entry.
  struct Entry {
    Entry(std::string p, const struct stat& i, EventSink& sink) : path(std::move(p)), info(i), out(&sink) {}
    std::string path;
    // Where the content is read when not at `path` (a program's /proc link).
    std::string openPath;
    struct stat info;
    EventSink* out;                    // this entry's events
    DeferredSink* deferred = nullptr;  // on a worker: hand-offs wait for the replay
    FileScanCounts counts;             // what this entry adds to the run's counts
    std::string ext;          // FileExtension
    int64_t size = 0;         // as the walk saw it
    std::string type;         // after OpenAndType: magic name or "UNKNOWN"
    std::string permissions;  // set once the file passed the skip lists
    UniqueFd fd;              // open from OpenAndType until the content is read
    bool atEOF = false;       // the type read reached the end of the file
    bool logScanned = false;  // handed to the log scan
    bool typed = false;       // the first bytes were read
    bool haveContent = false;
    bool hashed = false;  // the content reached the digests (some may wait for the verdict)
    Digests digests;
    Reasons reasons;

    const std::string& source() const { return openPath.empty() ? path : openPath; }
  };

  // ---- The stages, in the order they run ----
  // 1. Cheap path tests: custom excludes, the program folder, the own log
  //    file, directories (the per-device skip answer), non-regular files.
  //    Returns the walk's answer when the entry ends here. Always on the
  //    walk's thread.
  std::optional<WalkResult> PathTests(Entry& e);
  // 2. File-name evidence: the file-name IOCs over the path.
  void NameEvidence(Entry& e, Worker& w);
  // 3. Open and type: one descriptor, the first bytes, the magic type.
  void OpenAndType(Entry& e, Worker& w);
  // 4. Hand-offs and skip lists: the log scan, the size limit, the deep
  //    dive, the fixed skip list, the relevance filter. False: the content
  //    is not scanned.
  bool ContentWanted(Entry& e);
  // 5. Content evidence: the rest of the content, the digests the hash
  //    lists need, the hash IOCs (a known-good digest ends the stage),
  //    every YARA rule set.
  void ContentEvidence(Entry& e, Worker& w);
  // 6. Verdict and report: the score from the reasons; a finding event
  //    (with all three digests of a hashed file) and CSV line above the
  //    minimum score, the sample upload from its level.
  void Report(Entry& e, const Worker& w);

  // What the last `Run` (or the entries so far) counted.
  const FileScanCounts& Counts() const { return counts_; }

 private:
  // Stages 2 to 6 of an entry that passed the path tests.
  void scanFile(Entry& e, Worker& w);
  // After an entry, on the walk's thread in walk order: its counts, the
  // housekeeping count and the status line.
  void entryDone(const Entry& e);
  // Runs `action` now, or on the walk's thread in its place among the
  // entry's events when the entry is on a worker.
  void handOff(Entry& e, std::function<void()> action);
  void startWorkers();
  void stopWorkers();
  WalkResult scanOnWorkers(const std::string& path, const struct stat& info);
  bool readContent(Entry& e, Worker& w);
  // A console transcript of an earlier run: true when confirmed (its
  // reasons are dropped); a forged one gets the extra reason.
  bool ownTranscript(Entry& e, const Worker& w);
  // The digests of a hashed entry that no hash list asked for.
  void completeDigests(Entry& e, const Worker& w);
  void yaraEvidence(Entry& e, Worker& w);
  void yaraSet(Entry& e, Worker& w, size_t index);
  void upload(const std::string& path, int32_t score);
  void debug(Entry& e, const std::string& message, log::Event fields = {});
  void refreshOwnLog();

  const RunSettings& settings_;
  const rulehub::RuleHub& rules_;
  EventSink& sink_;
  FileScanHandOffs handOffs_;
  Worker own_;                                      // the walk's thread
  std::unordered_set<std::string> evilExtensions_;  // lower-cased
  DigestKinds lookupKinds_;                         // what the hash lists need
  std::unordered_map<dev_t, bool> skipByDevice_;    // skipPath answer per mounted file system
  EntryCounter counter_;
  std::string workingDir_;  // cleaned once
  std::string ownLogBase_;  // base name of the log file being written
  FileScanCounts counts_;
  // Folders that could not be listed, with the reason: the first
  // kNamedUnlistedFolders are named at the end of the scan (Info), the rest
  // counted.
  static constexpr size_t kNamedUnlistedFolders = 100;
  std::vector<std::pair<std::string, std::string>> unlistedFolders_;
  void reportUnlistedFolders();
  std::unique_ptr<ProgressLine> progress_;  // during `Run`
  // During a `Run` with workers: their state, the pool and what the
  // deferred sinks answer.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<OrderedWork> pool_;
  SinkTraits traits_;
};

}  // namespace zorva::scanner
