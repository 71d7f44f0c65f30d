"""Stand-in text encoder cache: reads each item's caption (a missing one fails, as it does for the
real script) and writes one file per item into each dataset's cache_directory."""
import sys

import tarn_fake


def caption(d, stem):
    with open(d.caption(stem), "rb") as f:
        return f.read()


if __name__ == "__main__":
    sys.exit(tarn_fake.run_cache("wan_cache_text_encoder_outputs.py",
                                 ["--dataset_config", tarn_fake.is_file, "--fp8_t5", "--batch_size", "8", "--t5",
                                  tarn_fake.is_file],
                                 "wan_te", caption, "captions"))
