"""The radiance fields, how they render rays, and a trained field as the tools load it."""
