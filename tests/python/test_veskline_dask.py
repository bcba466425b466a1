"""Executor code moves to Dask unchanged: the same function through
veskline.ProcessPoolExecutor and through a dask.distributed client's
executor, and a dask.bag computed with veskline's executor as the scheduler."""

import pytest

import veskline

dask = pytest.importorskip("dask", reason="dask is not installed (make pytest installs it)")
distributed = pytest.importorskip("distributed",
                                  reason="distributed is not installed (make pytest installs it)")


def inc_square(x):
    return (x + 1) ** 2


def test_one_function_through_veskline_and_a_dask_cluster():
    with veskline.ProcessPoolExecutor(2) as executor:
        ours = list(executor.map(inc_square, range(20)))
        single = executor.submit(inc_square, 41).result(timeout=60)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        executor = client.get_executor()
        theirs = list(executor.map(inc_square, range(20)))
        their_single = executor.submit(inc_square, 41).result(timeout=60)
    assert ours == theirs == [(x + 1) ** 2 for x in range(20)]
    assert single == their_single == 42 ** 2


def test_dask_bag_with_veskline_executor_as_scheduler():
    import dask.bag

    bag = dask.bag.from_sequence(range(100), npartitions=4).map(inc_square)
    with veskline.ProcessPoolExecutor(2) as executor:
        total, = dask.compute(bag.sum(), scheduler=executor)
    assert total == sum((x + 1) ** 2 for x in range(100))
