"""tarvel: a durable background-job queue with a native core."""
