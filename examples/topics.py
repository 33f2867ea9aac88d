"""Topics: one publish, a job for every subscriber (fan-out), each calling
its task with the published arguments.

    .venv/bin/python examples/topics.py

(The store: see example_store.py.)
"""
from example_store import finished, run_worker_until, store_options
from tarvel import Queue

queue = Queue(workers=2, **store_options())


@queue.task("make_thumbnail", queue="images")
def make_thumbnail(path: str, *, owner: str) -> str:
    return f"thumbnail of {path} for {owner}"


@queue.task("index_upload")
def index_upload(path: str, *, owner: str) -> str:
    return f"indexed {path} under {owner}"


def main() -> None:
    # A subscription names a task; its jobs go to the task's queue unless
    # the subscription gives one. Registering a name again updates it.
    queue.register_subscription("uploads", "thumbnails", "make_thumbnail")
    queue.register_subscription("uploads", "search-index", "index_upload")

    # Every active subscription gets a job that calls its task as
    # task(*args, **kwargs).
    jobs = queue.publish("uploads", args=["cat.png"], kwargs={"owner": "ada"})
    print(f"published to uploads: {len(jobs)} jobs")

    run_worker_until(queue, lambda: finished(queue, jobs))
    for line in sorted(queue.result(job) for job in jobs):
        print(line)


if __name__ == "__main__":
    main()
