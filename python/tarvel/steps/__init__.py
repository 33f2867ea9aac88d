"""Durable steps: memoized step results and durable sleeps of a running job."""
