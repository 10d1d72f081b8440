// A production-mode logger whose entries (one JSON line each) a test reads
// back, for the p2p tests that run on the test's own thread.
//
// Thread-safety: none; entries must come from the thread that reads them.
#pragma once

#include "log/logger.h"

#include <memory>
#include <string>
#include <string_view>

namespace vlt::p2p::testsupport {

struct Capture {
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  Capture() {
    log::Logger::Options o;
    o.mode = log::Logger::Mode::Production;
    o.write = [t = text](std::string_view e) { t->append(e); };
    o.stack = [](const void*) { return std::string(); };
    logger = log::Logger::NewWithOptions(std::move(o));
  }
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    for (size_t p = text->find(needle); p != std::string::npos; p = text->find(needle, p + 1)) ++n;
    return n;
  }
};

}  // namespace vlt::p2p::testsupport
