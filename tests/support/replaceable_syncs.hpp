#pragma once

// Syncs and file calls that a test replaces while a server runs on them. The calls handed to the
// server forward each sync to the ones installed last, read under a lock, so a replacement made
// between two requests is seen by the next one and races with none.

#include <memory>

#include "base/guarded.hpp"
#include "platform/calls.hpp"

namespace fennimo::testing {

class ReplaceableSyncs {
 public:
  ReplaceableSyncs();

  // The system's calls, with the syncs forwarded to the ones installed now. They stay usable
  // after this is gone: the syncs they reach are shared with them.
  platform::Calls calls() const;

  // Makes `syncs` the ones used until the returned value is dropped; then those before it.
  [[nodiscard]] std::shared_ptr<void> replace(platform::SyncCalls syncs);
  // The same for the file calls (creation, writes, renames, links).
  [[nodiscard]] std::shared_ptr<void> replace(platform::FileCalls files);

 private:
  std::shared_ptr<Guarded<platform::SyncCalls>> current_;
  std::shared_ptr<Guarded<platform::FileCalls>> files_;
};

}  // namespace fennimo::testing
