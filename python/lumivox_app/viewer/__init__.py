"""The live viewer in the browser: a trained field, or one while it trains."""
