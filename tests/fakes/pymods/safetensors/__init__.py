"""Stand-in safetensors package: only safetensors.torch.save_file."""
