// The bridge from the core's logging facade to the host's `logging`.
//
// Off until the host calls _init_rust_logging(); from then on, for the life
// of the process, every record of level debug or more severe goes to the
// host logger named after its target ("::" replaced by "."). Trace records
// never reach the host.
//
// No record is handed to the host on the thread that wrote it. write() only
// queues the record (it never touches the interpreter), and one forwarding
// thread, which holds no other lock, takes the interpreter lock and passes
// the queued records to their loggers. So a native thread that logs while it
// holds a mutex or a pooled connection never waits for the interpreter lock,
// and logging cannot deadlock a worker, whichever thread logs.
//
// Each host logger and its effective level are looked up once, on the
// target's first record, and kept for the life of the process: a record
// below the cached level is dropped before it is queued.
//
// At interpreter exit an atexit hook forwards what is still queued and stops
// the thread before finalization begins; records written afterwards are
// dropped. The queue is bounded: when the forwarding thread cannot keep up,
// new records are dropped rather than held without limit.
#pragma once

namespace tarvel::py {

// Installs the bridge unless a sink is already installed (then nothing
// changes). Throws RuntimeError "Failed to initialize python logging" when
// the host's logging cannot be set up. Call with the interpreter lock held.
void init_host_logging();

// Waits, with the interpreter lock released, until every record queued
// before the call has been handed to the host. No-op without a bridge.
void flush_host_logging();

}  // namespace tarvel::py
