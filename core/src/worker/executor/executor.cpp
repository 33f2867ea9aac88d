#include "worker/executor/executor.h"

#include "worker/executor/client.h"

namespace tarvel {

namespace {
[[noreturn]] void not_built() { throw ExecutorAttachError("attaching to a scheduler is not available yet"); }
}  // namespace

ExecutorHandle::ExecutorHandle() = default;
ExecutorHandle::~ExecutorHandle() = default;
struct ExecutorHandle::Thread {};

AttachedExecutor::AttachedExecutor(ExecutorAttachOptions, std::string, std::optional<std::string>) { not_built(); }
AttachedExecutor::AttachedExecutor(ExecutorAttachOptions, ExecutorPoolFactory) { not_built(); }
AttachedExecutor::AttachedExecutor(std::string_view, ExecutorConfig, ExecutorPoolFactory) { not_built(); }
AttachedExecutor::~AttachedExecutor() = default;
bool AttachedExecutor::wait(uint64_t) { return true; }
void AttachedExecutor::stop() {}
bool AttachedExecutor::is_running() { return false; }
void AttachedExecutor::shutdown() {}

}  // namespace tarvel
