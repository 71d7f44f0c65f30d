"""Stand-in latent cache: one file per piece and photo in each dataset's cache_directory."""
import sys

import tarn_fake

if __name__ == "__main__":
    sys.exit(tarn_fake.run_cache("wan_cache_latents.py",
                                 ["--dataset_config", tarn_fake.is_file, "--vae", tarn_fake.is_file],
                                 "wan", lambda d, stem: b"latent", "latents"))
