"""Events a worker emits about the jobs it finished."""

import enum


class EventType(enum.Enum):
    JOB_RETRYING = "job.retrying"
    JOB_DEAD = "job.dead"
    JOB_CANCELLED = "job.cancelled"
