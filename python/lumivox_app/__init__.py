"""lumivox's application: fit a radiance field to photos, look at it, render it.

Laid out by what a reader looks for:

- `lumivox_app.data`: where views come from (the project's own scenes and
  the folder layouts photos come in), all turned into one set of posed views;
- `lumivox_app.field`: the fields (the hash-grid field and the dense one),
  how they render rays, and a trained field as the tools load it;
- `lumivox_app.training`: the training loop, its schedule, checkpoints and
  several processes (`lumivox-train`), and the image metrics;
- `lumivox_app.viewer`: the live viewer in the browser (`lumivox-view`).

It is a package of its own beside the library (`lumivox`, the nine, and
`lumivox_autograd`, the differentiable operators), so that the library stays
what users compose and the application only one user of it.
"""
