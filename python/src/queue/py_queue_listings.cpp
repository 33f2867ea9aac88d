// PyQueue's job listings: offset pages (list_jobs, list_jobs_filtered,
// list_archived) and keyset pages answering (jobs, next_cursor)
// (list_jobs_after, list_jobs_filtered_after, list_archived_after).
//
// Arguments are checked in a fixed order before storage is touched: the
// limit (and offset), then the status text, then the cursor. The job
// listings take the namespace from their own argument (None lists every
// namespace, whatever the queue's); the archive listings take the queue's.
// Storage calls run with the interpreter lock released.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/frame.h"
#include "queue/on_storage.h"
#include "queue/page_args.h"
#include "queue/py_job.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {


// The arguments of the four job listings; list_jobs and list_jobs_after
// leave the four extended filters unset, the keyset forms `offset`.
struct ListJobsArgs {
  // Kept as text here. offset_page and keyset_page parse it with parse_job_status_filter before
  // they build the filter.
  std::optional<std::string> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;
  std::optional<std::string> error_like;
  std::optional<int64_t> created_after;
  std::optional<int64_t> created_before;
  // Must match kLimit's default text "50", which is what the host shows.
  int64_t limit = 50;
  // Read only by the offset forms. The keyset forms have no offset parameter, so it stays 0 there.
  int64_t offset = 0;
  // Read only by the keyset forms, as the cursor of the previous page.
  std::optional<std::string> after;
  // Copied into the filter by listing_of, unlike the archive listings, which take the queue's
  // scope from on_storage.
  std::optional<std::string> namespace_;
};

// Builds an optional parameter that defaults to None and accepts None, bound to one ListJobsArgs
// member. It is undefined right after its last use.
#define TARVEL_OPT_PARAM(NAME, MEMBER) \
  { .name = NAME, .default_text = "None", .none_ok = true, .field = field<&ListJobsArgs::MEMBER> }

constexpr Param kStatus = TARVEL_OPT_PARAM("status", status);
constexpr Param kQueue = TARVEL_OPT_PARAM("queue", queue);
constexpr Param kTaskName = TARVEL_OPT_PARAM("task_name", task_name);
constexpr Param kMetadataLike = TARVEL_OPT_PARAM("metadata_like", metadata_like);
constexpr Param kErrorLike = TARVEL_OPT_PARAM("error_like", error_like);
constexpr Param kCreatedAfter = TARVEL_OPT_PARAM("created_after", created_after);
constexpr Param kCreatedBefore = TARVEL_OPT_PARAM("created_before", created_before);
constexpr Param kAfter = TARVEL_OPT_PARAM("after", after);
constexpr Param kNamespace = TARVEL_OPT_PARAM("namespace", namespace_);
#undef TARVEL_OPT_PARAM
// Neither limit nor offset is none_ok, so both always hold a number. check_limit or
// check_limit_offset then judges that number.
constexpr Param kLimit = {.name = "limit", .default_text = "50", .field = field<&ListJobsArgs::limit>};
constexpr Param kOffset = {.name = "offset", .default_text = "0", .field = field<&ListJobsArgs::offset>};

// list_jobs binds no extended filters, so those members keep their empty initialisers and
// listing_of copies them as unset.
constexpr Param kListJobsParams[] = {kStatus, kQueue, kTaskName, kLimit, kOffset, kNamespace};
constexpr Param kListJobsFilteredParams[] = {kStatus,    kQueue,        kTaskName,      kMetadataLike,
                                             kErrorLike, kCreatedAfter, kCreatedBefore, kLimit,
                                             kOffset,    kNamespace};
// The same as list_jobs, with `after` in the place of `offset`.
constexpr Param kListJobsAfterParams[] = {kStatus, kQueue, kTaskName, kLimit, kAfter, kNamespace};
constexpr Param kListJobsFilteredAfterParams[] = {kStatus,    kQueue,        kTaskName,      kMetadataLike,
                                                  kErrorLike, kCreatedAfter, kCreatedBefore, kLimit,
                                                  kAfter,     kNamespace};

// The status arrives already parsed, because the callers parse it after the limit check. The
// cursor is left unset; keyset_page fills it in for the keyset forms.
JobsListing listing_of(const ListJobsArgs& a, std::optional<JobStatus> status) {
  JobsListing f;
  f.status = status;
  f.queue = a.queue;
  f.task_name = a.task_name;
  f.metadata_like = a.metadata_like;
  f.error_like = a.error_like;
  f.created_after = a.created_after;
  f.created_before = a.created_before;
  f.namespace_ = a.namespace_;
  return f;
}

using OffsetListing = std::vector<Job> (*)(const Storage&, const JobsListing&, int64_t, int64_t);
using KeysetListing = std::vector<Job> (*)(const Storage&, const JobsListing&, int64_t);

// One body serves list_jobs and list_jobs_filtered. The storage function is a template argument,
// picked where the method entry is built.
template <OffsetListing Op>
Ref offset_page(PyObject* self, const ListJobsArgs& a) {
  SharedBorrow borrow(self);
  // Runs before the status is parsed, so a bad limit is reported even when the status is also bad.
  check_limit_offset(a.limit, a.offset);
  const JobsListing filter = listing_of(a, parse_job_status_filter(a.status));
  return jobs_to_pylist(
      on_storage(self, [&](const Storage& storage) { return Op(storage, filter, a.limit, a.offset); }));
}

template <KeysetListing Op>
Ref keyset_page(PyObject* self, const ListJobsArgs& a) {
  SharedBorrow borrow(self);
  check_limit(a.limit);
  // Not const, unlike in offset_page, because the cursor is added on the next line.
  JobsListing filter = listing_of(a, parse_job_status_filter(a.status));
  filter.cursor = parse_cursor_arg(a.after);
  std::vector<Job> jobs =
      on_storage(self, [&](const Storage& storage) { return Op(storage, filter, a.limit); });
  std::optional<std::string> cursor;
  // An empty page gives no cursor, so the host sees None. Otherwise next_cursor gets the page
  // size, the limit, and the last job's created_at and id.
  if (!jobs.empty()) cursor = next_cursor(jobs.size(), a.limit, jobs.back().created_at, jobs.back().id);
  // The answer is a pair: the job list, then the cursor or None.
  return page_to_pytuple(jobs_to_pylist(std::move(jobs)), cursor);
}

constexpr Callable kListJobs = {
    .class_name = "PyQueue",
    .name = "list_jobs",
    .params = kListJobsParams,
    .doc = "List jobs with optional filters and pagination.",
};

constexpr Callable kListJobsFiltered = {
    .class_name = "PyQueue",
    .name = "list_jobs_filtered",
    .params = kListJobsFilteredParams,
    .doc = "List jobs with extended filters.",
};

// The doc promises (jobs, next_cursor); keyset_page builds that pair.
constexpr Callable kListJobsAfter = {
    .class_name = "PyQueue",
    .name = "list_jobs_after",
    .params = kListJobsAfterParams,
    .doc =
        "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n"
        "`next_cursor` back as `after` for the following page (`None` when the\n"
        "page was the last). O(page) at any depth, stable under inserts.",
};

constexpr Callable kListJobsFilteredAfter = {
    .class_name = "PyQueue",
    .name = "list_jobs_filtered_after",
    .params = kListJobsFilteredAfterParams,
    .doc = "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.",
};

// ---- the archive --------------------------------------------------------------

struct ListArchivedArgs {
  // One struct serves both archive methods. The offset form never reads `after`, and the keyset
  // form's `offset` stays 0.
  int64_t limit = 50;
  int64_t offset = 0;
  std::optional<std::string> after;
};

// No namespace parameter: the archive listings always use the queue's own scope.
constexpr Param kListArchivedParams[] = {
    {.name = "limit", .default_text = "50", .field = field<&ListArchivedArgs::limit>},
    {.name = "offset", .default_text = "0", .field = field<&ListArchivedArgs::offset>},
};

constexpr Param kListArchivedAfterParams[] = {
    {.name = "limit", .default_text = "50", .field = field<&ListArchivedArgs::limit>},
    {.name = "after", .default_text = "None", .none_ok = true, .field = field<&ListArchivedArgs::after>},
};

constexpr Callable kListArchived = {
    .class_name = "PyQueue",
    .name = "list_archived",
    .params = kListArchivedParams,
    .doc = "List archived jobs with pagination.",
};

constexpr Callable kListArchivedAfter = {
    .class_name = "PyQueue",
    .name = "list_archived_after",
    .params = kListArchivedAfterParams,
    .doc =
        "Keyset-paginated `list_archived`, ordered by completed time. Returns\n"
        "`(jobs, next_cursor)`; pass `next_cursor` back as `after`.",
};

// The two-argument lambda makes on_storage supply the queue's namespace scope, which is passed
// through to the archive query.
Ref list_archived(PyObject* self, const ListArchivedArgs& a) {
  SharedBorrow borrow(self);
  check_limit_offset(a.limit, a.offset);
  return jobs_to_pylist(on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    return storage_list_archived(storage, a.limit, a.offset, scope);
  }));
}

Ref list_archived_after(PyObject* self, const ListArchivedArgs& a) {
  SharedBorrow borrow(self);
  check_limit(a.limit);
  // Parsed after the limit check and before storage is touched.
  const std::optional<KeysetCursor> cursor = parse_cursor_arg(a.after);
  std::vector<Job> jobs = on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    return storage_list_archived_after(storage, a.limit, cursor, scope);
  });
  std::optional<std::string> next;
  if (!jobs.empty()) {
    // The archive pages by completed_at; a job without one by its created_at.
    const Job& last = jobs.back();
    // For example, a last job with completed_at=nullopt and created_at=1700 produces a cursor
    // keyed on 1700 and its id.
    next = next_cursor(jobs.size(), a.limit, last.completed_at.value_or(last.created_at), last.id);
  }
  return page_to_pytuple(jobs_to_pylist(std::move(jobs)), next);
}

}  // namespace

PyMethodDef queue_method_list_jobs() {
  // offset_page is instantiated once per storage listing. keyset_page is instantiated the same way
  // below.
  return fast_method<kListJobs, &offset_page<&storage_list_jobs>>();
}
PyMethodDef queue_method_list_jobs_filtered() {
  return fast_method<kListJobsFiltered, &offset_page<&storage_list_jobs_filtered>>();
}
PyMethodDef queue_method_list_jobs_after() {
  return fast_method<kListJobsAfter, &keyset_page<&storage_list_jobs_after>>();
}
PyMethodDef queue_method_list_jobs_filtered_after() {
  return fast_method<kListJobsFilteredAfter, &keyset_page<&storage_list_jobs_filtered_after>>();
}
// The archive methods have their own functions because their filter is the queue's scope, not a
// JobsListing.
PyMethodDef queue_method_list_archived() {
  return fast_method<kListArchived, &list_archived>();
}
PyMethodDef queue_method_list_archived_after() {
  return fast_method<kListArchivedAfter, &list_archived_after>();
}

}  // namespace tarvel::py
