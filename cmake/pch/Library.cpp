// Only here to carry the precompiled header every library reuses.
