"""Running ``async def`` tasks for a worker."""
