import numpy as np

from mt_reference import Outputs


def test_wind_follows_the_drawing_rules(make_sim):
    # the wind is the first thing a reset with given points draws: two real draws over [-1, 1)
    sim = make_sim(np.ones((6, 6)), _number_of_sources=1, _random_seed=11)
    sim.reset(_source_points_pos=np.array([[2], [3]], dtype=np.int32))
    ref = Outputs(11)
    assert sim.wind_speed.tolist() == [ref.real(-1.0, 1.0), ref.real(-1.0, 1.0)]
