"""Scripted peers. They are written from the wire formats and share no code with the product."""
