"""``kalvora-run``: the parser and the dispatch (``main``), every option and its parsing (``options``) and
the ensemble command (``ensemble``)."""
