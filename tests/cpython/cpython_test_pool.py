"""CPython's pool tests from this interpreter's own _test_multiprocessing,
over veskline.Pool, under the start method named by VESKLINE_CPYTHON_START.

Runs _TestPool, _TestPoolWorkerErrors, _TestPoolWorkerLifetime and
TestInitializers' pool test, with the processes mixin's Pool replaced by
ours, and multiprocessing.Pool too for the length of each test (several
tests call it themselves). The private attributes the tests read (_pool,
_repopulate_pool, _state) are provided by veskline.Pool itself.
"""

import multiprocessing
import os
import unittest

import subject

try:
    from test import _test_multiprocessing as cpython
except ImportError as error:  # an interpreter built without its test package
    raise unittest.SkipTest(f"this interpreter has no test._test_multiprocessing ({error}): "
                            "CPython's multiprocessing tests cannot run here") from None

START_METHOD = os.environ.get("VESKLINE_CPYTHON_START", "fork")

_generated = {"__name__": __name__}
cpython.install_tests_in_module_dict(_generated, START_METHOD, only_type="processes")
setUpModule = _generated["setUpModule"]
tearDownModule = _generated["tearDownModule"]

if subject.KIND == "veskline":
    import veskline

    Pool = veskline.Pool
else:
    Pool = multiprocessing.Pool


class _SwapPool:
    def setUp(self):
        super().setUp()
        saved = multiprocessing.Pool
        multiprocessing.Pool = Pool
        self.addCleanup(setattr, multiprocessing, "Pool", saved)


class PoolMixin(_SwapPool, cpython.ProcessesMixin):
    Pool = staticmethod(Pool)


class WithProcessesTestPool(cpython._TestPool, PoolMixin, unittest.TestCase):
    pass


class WithProcessesTestPoolWorkerErrors(cpython._TestPoolWorkerErrors, PoolMixin,
                                        unittest.TestCase):
    pass


class WithProcessesTestPoolWorkerLifetime(cpython._TestPoolWorkerLifetime, PoolMixin,
                                          unittest.TestCase):
    pass


class TestPoolInitializer(_SwapPool, cpython.TestInitializers):
    test_manager_initializer = None  # the manager is multiprocessing's, not under test
