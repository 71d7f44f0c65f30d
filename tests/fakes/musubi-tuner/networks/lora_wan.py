"""Stand-in LoRA network module the trainer names with --network_module."""
