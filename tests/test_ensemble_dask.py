"""Ensembles on a real Dask cluster: a LocalCluster of two worker processes on loopback, started once for
this file. The result has the serial bytes, also when a worker is killed while it runs members."""

from __future__ import annotations

import contextlib
import importlib.util
import logging
import os
import re
import signal
import socket
import threading
import time

import pytest

from kalvora_tools.ensemble import Ensemble, run_ensemble
from kalvora_tools.ensemble import executors as ex
from kalvora_tools.ensemble.spec import EnsembleError
from kalvora_tools.scenario import Scenario

distributed = pytest.importorskip("distributed")

pytestmark = pytest.mark.dask

COVE = Scenario(map="cove", sources=[(50, 50), (40, 60)], steps=30, flow=8.0, source_fuel=300)
LONGER = Scenario(map="cove", sources=[(50, 50), (40, 60)], steps=120, flow=8.0, source_fuel=600)
DEADLINE = 180  # seconds; a run that takes longer has hung


def ensemble(scenario: Scenario = COVE, members: int = 6) -> Ensemble:
    return Ensemble(scenario, members=members, base_seed=11, perturb={"kw": (0.3, 0.7)}, source_jitter=3)


def assert_same_data(a, b):
    for name, value in a.data_variables().items():
        assert value.tobytes() == b.data_variables()[name].tobytes(), name


@pytest.fixture(scope="module")
def dashboard_port_taken():
    """Dask's usual dashboard port is held for this file, as another cluster on the machine would: nothing
    here may depend on it being free (a dashboard address of None still means that port)."""
    with socket.socket() as holder:
        try:
            holder.bind(("127.0.0.1", 8787))
            holder.listen(1)
        except OSError:
            pass  # taken already
        yield


@pytest.fixture(scope="module")
def cluster(dashboard_port_taken):
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    ) as local:
        yield local


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as connected:
        yield connected


def bounded(work, timeout=DEADLINE):
    """Runs ``work`` in a thread and fails the test if it has not finished within ``timeout`` seconds."""
    box = {}

    def target():
        try:
            box["value"] = work()
        except BaseException as error:  # handed to the test below
            box["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"the run did not finish within {timeout} s"
    if "error" in box:
        raise box["error"]
    return box["value"]


def test_dask_gives_the_serial_bytes(cluster, client):
    serial = run_ensemble(ensemble(), every=10, executor="serial", progress=False)
    on_dask = bounded(
        lambda: run_ensemble(ensemble(), every=10, executor="dask", address=cluster.scheduler_address, progress=False)
    )
    assert on_dask.executor == "dask"
    assert_same_data(serial, on_dask)


def test_scheduler_variable_and_auto_with_an_address(cluster, client, monkeypatch):
    serial = run_ensemble(ensemble(members=3), every=15, executor="serial", progress=False)
    monkeypatch.setenv(ex.SCHEDULER_VARIABLE, cluster.scheduler_address)
    from_variable = bounded(lambda: run_ensemble(ensemble(members=3), every=15, executor="dask", progress=False))
    assert_same_data(serial, from_variable)
    monkeypatch.delenv(ex.SCHEDULER_VARIABLE)
    auto = bounded(
        lambda: run_ensemble(ensemble(members=3), every=15, address=cluster.scheduler_address, progress=False)
    )
    assert auto.executor == "dask"
    assert_same_data(serial, auto)


def test_without_an_address_a_loopback_local_cluster_is_started(cluster, monkeypatch):
    """The embedded default: the settings it starts a LocalCluster with (the module's cluster stands in)."""
    seen = {}

    @contextlib.contextmanager
    def fake_cluster(**settings):
        seen.update(settings)
        yield cluster

    monkeypatch.delenv(ex.SCHEDULER_VARIABLE, raising=False)
    monkeypatch.setattr(distributed, "LocalCluster", fake_cluster)
    serial = run_ensemble(ensemble(members=2), every=15, executor="serial", progress=False)
    embedded = bounded(lambda: run_ensemble(ensemble(members=2), every=15, executor="dask", workers=2, progress=False))
    assert seen == {
        "n_workers": 2,
        "processes": True,
        "threads_per_worker": 1,
        "host": "127.0.0.1",
        # the dashboard on loopback, at a free port (None would mean the usual port, which may be taken)
        "dashboard_address": "127.0.0.1:0",
        "silence_logs": logging.CRITICAL,  # a member's error is the command's one line, not each worker's log
    }
    assert_same_data(serial, embedded)


def test_a_local_cluster_says_it_is_starting_and_where_its_dashboard_is(dashboard_port_taken, capfd, monkeypatch):
    monkeypatch.delenv(ex.SCHEDULER_VARIABLE, raising=False)
    result = bounded(lambda: run_ensemble(ensemble(members=2), every=15, executor="dask", workers=1, progress=True))
    assert result.executor == "dask"
    err = capfd.readouterr().err
    assert "ensemble: starting a local Dask cluster of 1 worker process; this takes a few seconds" in err
    if importlib.util.find_spec("bokeh"):
        assert re.search(r"ensemble: Dask dashboard: http://127\.0\.0\.1:\d+/status", err), err
    else:
        assert "ensemble: no Dask dashboard: it needs bokeh" in err


def test_an_existing_client_is_used_and_left_open(client):
    # The same ensemble again and again on one client: each run's copy of it used to share one key with the
    # run before, which the scheduler could be forgetting ("lost dependencies", about one run in four).
    serial = run_ensemble(ensemble(members=3), every=15, executor="serial", progress=False)
    for executor in ("dask", "auto") * 6:
        result = bounded(lambda: run_ensemble(ensemble(members=3), every=15, executor=executor, client=client,
                                              progress=False))
        assert result.executor == "dask"
        assert_same_data(serial, result)
    assert client.status == "running"


@pytest.mark.parametrize(("options", "error", "message"), [
    ({"executor": "threads"}, EnsembleError, "a client is for the dask executor, not 'threads'"),
    ({"address": "tcp://127.0.0.1:1"}, EnsembleError, "a client or an address, not both"),
    ({"client": "tcp://127.0.0.1:8786"}, TypeError, "client must be a distributed.Client, not str"),
])
def test_a_client_that_cannot_be_used_is_refused(client, options, error, message):
    options = {"client": client, **options}
    with pytest.raises(error, match=re.escape(message)):
        run_ensemble(ensemble(members=2), every=15, progress=False, **options)


def test_a_worker_killed_mid_run_gives_the_identical_result(cluster, client):
    members = ensemble(LONGER, members=12)
    serial = run_ensemble(members, every=20, executor="serial", progress=False)
    pids = client.run(os.getpid)
    killed = {}

    def kill_a_busy_worker():
        # waits until a worker is running members, then kills its process (its nanny starts a new one)
        stop = time.monotonic() + DEADLINE
        while time.monotonic() < stop and not killed:
            for address, tasks in client.processing().items():
                if tasks and address in pids:
                    os.kill(pids[address], signal.SIGKILL)
                    killed[address] = tasks
                    return
            time.sleep(0.02)

    killer = threading.Thread(target=kill_a_busy_worker, daemon=True)
    killer.start()
    result = bounded(
        lambda: run_ensemble(members, every=20, executor="dask", address=cluster.scheduler_address, progress=False)
    )
    killer.join(DEADLINE)
    assert killed, "no worker was seen running members"
    assert_same_data(serial, result)
    client.wait_for_workers(2, timeout=DEADLINE)
