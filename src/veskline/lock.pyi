from .synchronize import Lock as Lock

__all__ = ["Lock"]
