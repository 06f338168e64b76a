"""``python -m zemko_trelm_utils``: the ``ztu`` command."""

from zemko_trelm_utils.cli.app import main

if __name__ == "__main__":
    main()
