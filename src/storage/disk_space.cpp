/*
 * Compares the bytes left on a file system with a fixed reserve and turns the result into a Status
 * and a few log lines. Check does the work: it calls the measure function, stamps the time, then
 * publishes the figure and the low flag through atomics. FreeBytes answers from that published
 * figure and runs Check only when the stamp is unset or at least a second old, so a mere query can
 * also change the flag and log.
 */
#include "storage/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vlt::storage {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kLowKey = "disk full";

}  // namespace

Result<uint64_t> FreeBytesOnFileSystem(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Errorf("statvfs {}: {}", path, std::strerror(errno));
  }
  // Both factors are widened first, so the product is not cut short where the platform's fields
  // are 32 bits wide.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

DiskSpace::DiskSpace(std::string dir, uint64_t reserveBytes, std::shared_ptr<log::Logger> logger,
                     Measure measure)
    : dir_(std::move(dir)),
      reserve_(reserveBytes),
      logger_(std::move(logger)),
      measure_(measure ? std::move(measure) : Measure(FreeBytesOnFileSystem)),
      lines_([] {
        log::RateLimiter::Options o;
        o.burst = 1;
        o.window = std::chrono::seconds(60);
        return o;
      }()) {}

Status DiskSpace::Check() {
  const Result<uint64_t> free = measure_(dir_);
  // Stamped before the result is examined, so a failed measurement also counts as recent:
  // FreeBytes then keeps returning the previous figure, or 0 if there was none, for a second.
  measuredAtMs_.store(NowMs(), std::memory_order_release);
  if (!free) {
    if (logger_ && lines_.Admit("measure").allow) {
      logger_->Warn("Cannot measure free disk space", {log::Err(free.error())});
    }
    return Ok();
  }
  free_.store(*free, std::memory_order_release);
  // Equality counts as low: with a reserve of 100, 100 free bytes are refused and 101 pass.
  const bool low = reserve_ > 0 && *free <= reserve_;
  // The exchange hands the old state to one caller, so concurrent checks that find space again log
  // the recovery once.
  const bool wasLow = low_.exchange(low, std::memory_order_acq_rel);
  if (!low) {
    if (wasLow && logger_) {
      logger_->Info("Disk space available again: writing blocks resumes",
                    {{"freeBytes", *free}, {"reserveBytes", reserve_}, {"dir", dir_}});
    }
    return Ok();
  }
  Error err = Errorf("disk full: {} bytes free on {}, below the reserve of {} bytes", *free, dir_,
                     reserve_);
  if (logger_) {
    // A new spell of low space is always reported; while it lasts, once a
    // minute.
    const log::RateLimiter::Decision d = lines_.Admit(kLowKey);
    if (!wasLow || d.allow) {
      logger_->Error("Disk full: not mining and not taking blocks from peers until space is "
                     "freed; every read is still served",
                     {{"freeBytes", *free}, {"reserveBytes", reserve_}, {"dir", dir_}});
    }
  }
  return err;
}

uint64_t DiskSpace::FreeBytes() {
  const int64_t at = measuredAtMs_.load(std::memory_order_acquire);
  if (at < 0 || NowMs() - at >= 1000) (void)Check();
  return free_.load(std::memory_order_acquire);
}

}  // namespace vlt::storage
