// RunEvery: the loop of a periodic background job.
//
//   RunEvery(ctx, 5 * base::kSecond, [&] { EvaluateOnce(ctx); });
//
// Runs `run` at once, then at a fixed rate from the call (not from the end
// of each run), until `ctx` ends. A run that outlasts the period makes the
// ticks it missed collapse into one: the next run starts right after it and
// later runs keep to the original rate. Returns when the context is done;
// a run in progress is never interrupted here (pass `ctx` into it).
#ifndef SKELMIR_CMD_PERIODIC_H_
#define SKELMIR_CMD_PERIODIC_H_

#include <functional>

#include "base/context.h"
#include "base/duration.h"

namespace skelmir::cmd {

void RunEvery(const base::Context& ctx, base::Duration period, const std::function<void()>& run);

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_PERIODIC_H_
