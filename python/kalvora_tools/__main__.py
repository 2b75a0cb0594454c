import sys

from kalvora_tools.cli import main

sys.exit(main())
