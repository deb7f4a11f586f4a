"""Image quality on held-out views: PSNR and SSIM.

SSIM (Wang, Bovik, Sheikh and Simoncelli, 2004) as it is usually reported
for radiance fields: per colour channel, local means, variances and
covariance under an 11 x 11 Gaussian window (sigma 1.5), the map

    ((2 mu_x mu_y + C1) (2 s_xy + C2)) / ((mu_x^2 + mu_y^2 + C1) (s_x^2 + s_y^2 + C2)),

C1 = (0.01 L)^2, C2 = (0.03 L)^2 with data range L = 1, averaged over the
positions where the window lies inside the image and over the channels.
This is scikit-image's structural_similarity with gaussian_weights=True,
use_sample_covariance=False, data_range=1 and channel_axis=-1
(tests/test_train.py checks the two agree).
"""
import math

import torch


def psnr(mse):
    return -10.0 * math.log10(max(float(mse), 1e-30))


def _gaussian_window(sigma=1.5, radius=5):
    x = torch.arange(-radius, radius + 1, dtype=torch.float64)
    g = torch.exp(-(x * x) / (2 * sigma * sigma))
    g = g / g.sum()
    return g[:, None] * g[None, :]


def ssim(image, reference):
    """SSIM of two [H, W, 3] images in [0, 1] (H, W >= 11), in float64."""
    x = image.double().permute(2, 0, 1)[:, None]      # [3, 1, H, W]
    y = reference.double().permute(2, 0, 1)[:, None]
    w = _gaussian_window()[None, None]

    def blur(t):
        return torch.nn.functional.conv2d(t, w)

    mx, my = blur(x), blur(y)
    sxx = blur(x * x) - mx * mx
    syy = blur(y * y) - my * my
    sxy = blur(x * y) - mx * my
    c1, c2 = 0.01 ** 2, 0.03 ** 2
    s = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
    return float(s.mean())
