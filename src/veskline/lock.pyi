from .synchronize import Lock as Lock
