"""Trains PPO with Ray RLlib on the search task: the single drone, or the swarm with one shared policy.

    pip install torch --index-url https://download.pytorch.org/whl/cpu   # PyTorch's CPU build first
    pip install '.[rllib]'              # in the kalvora checkout
    python examples/train_rllib.py                          # 5 iterations, a local cluster on 127.0.0.1
    python examples/train_rllib.py --swarm --drones 3       # the swarm as a multi-agent environment
    python examples/train_rllib.py --address auto --env-runners 16   # on a running cluster

Without ``--address`` the script starts a Ray cluster of this machine alone on the loopback address.
Each env runner builds its environments from ``--scenario``/``--horizon`` (RLlib's ``env_config``);
the script prints the mean return of the episodes each iteration finished.
"""

from __future__ import annotations

import argparse
import os
import time

import ray

from kalvora_tools.rl import rllib


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--swarm", action="store_true", help="train the swarm (one policy shared by the drones)")
    parser.add_argument("--drones", type=int, default=3, help="drones of the swarm (default 3)")
    parser.add_argument("--scenario", default="cove", help="built-in map or map file (default cove)")
    parser.add_argument("--horizon", type=int, default=200, help="steps per episode (default 200)")
    parser.add_argument("--iterations", type=int, default=5, help="PPO iterations (default 5)")
    parser.add_argument("--env-runners", type=int, default=2, help="env runners (default 2)")
    parser.add_argument("--batch", type=int, default=2000, help="environment steps per iteration (default 2000)")
    parser.add_argument("--address", help="a running Ray cluster's address ('auto' finds one); default: start one here")
    args = parser.parse_args()

    if args.address:
        ray.init(address=args.address)
    else:
        os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
        ray.init(include_dashboard=False, _node_ip_address="127.0.0.1")
    env_config = {"scenario": args.scenario, "horizon": args.horizon}
    if args.swarm:
        env_config["n_drones"] = args.drones
    config = rllib.ppo_config(rllib.SWARM if args.swarm else rllib.SINGLE, env_config, env_runners=args.env_runners)
    config = config.training(train_batch_size_per_learner=args.batch, minibatch_size=min(256, args.batch))
    config = config.env_runners(rollout_fragment_length=max(1, args.batch // max(args.env_runners, 1)))
    algo = config.build_algo()
    start = time.perf_counter()
    for iteration in range(1, args.iterations + 1):
        runners = algo.train()["env_runners"]
        print(
            f"iteration {iteration}: {int(runners['num_env_steps_sampled_lifetime'])} environment steps, "
            f"{int(runners.get('num_episodes_lifetime', 0))} episodes, "
            f"mean return {runners.get('episode_return_mean', float('nan')):.3f} ({time.perf_counter() - start:.0f} s)"
        )
    algo.stop()
    ray.shutdown()


if __name__ == "__main__":
    main()
