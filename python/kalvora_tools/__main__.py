import sys

from kalvora_tools.cli.main import main

sys.exit(main())
