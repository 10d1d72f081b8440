#include "storage/value_log_collector.h"

#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace vlt::storage {
namespace {

constexpr auto kCollectionInterval = std::chrono::seconds(300);
// A blob file is rewritten once at least this share of it is obsolete.
constexpr double kCollectionDiscardRatio = 0.5;

}  // namespace

ValueLogCollector::~ValueLogCollector() { Stop(); }

void ValueLogCollector::Start(std::function<void()> pass) {
  MutexLock lk(threadMu_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::thread([this, pass = std::move(pass)] {
    while (!waitForNextPass()) pass();
  });
}

void ValueLogCollector::Stop() {
  MutexLock lk(threadMu_);
  if (stopped_) return;
  stopped_ = true;
  // The task must not wait out its 300-second timer, and a pass in progress
  // is cancelled rather than finished.
  {
    MutexLock w(waitMu_);
    stop_ = true;
  }
  cancel_.store(true);
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ValueLogCollector::waitForNextPass() {
  MutexLock lk(waitMu_);
  return wake_.wait_for(waitMu_, kCollectionInterval, [this]() REQUIRES(waitMu_) { return stop_; });
}

int ValueLogCollector::CollectOnce(rocksdb::DB& db) {
  int rewrites = 0;
  uint64_t lastCollected = 0;  // newest blob file number already rewritten
  bool haveLast = false;
  while (!cancel_.load()) {
    rocksdb::ColumnFamilyMetaData meta;
    db.GetColumnFamilyMetaData(db.DefaultColumnFamily(), &meta);
    std::vector<rocksdb::BlobMetaData>& files = meta.blob_files;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return a.blob_file_number < b.blob_file_number;
    });
    // The newest file that qualifies; everything older is relocated with it.
    std::optional<size_t> newest;
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (f.total_blob_bytes > 0 &&
          static_cast<double>(f.garbage_blob_bytes) >=
              kCollectionDiscardRatio * static_cast<double>(f.total_blob_bytes)) {
        newest = i;
      }
    }
    if (!newest) break;
    const uint64_t number = files[*newest].blob_file_number;
    // A file rewritten in an earlier round still qualifying means no progress
    // (e.g. a live snapshot keeps its blobs referenced).
    if (haveLast && number <= lastCollected) break;

    rocksdb::CompactRangeOptions cro;
    cro.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    cro.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
    // Files with an index below cutoff * count are relocated; the half keeps
    // the product clear of rounding down past `newest`.
    cro.blob_garbage_collection_age_cutoff =
        std::min(1.0, (static_cast<double>(*newest) + 1.5) / static_cast<double>(files.size()));
    cro.allow_write_stall = true;
    cro.canceled = &cancel_;
    if (!db.CompactRange(cro, db.DefaultColumnFamily(), nullptr, nullptr).ok()) break;
    ++rewrites;
    lastCollected = number;
    haveLast = true;
  }
  return rewrites;
}

}  // namespace vlt::storage
