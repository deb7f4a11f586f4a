"""Fully connected ReLU network without biases, with gradients for its
inputs and every weight matrix."""
import torch

from ._registration import (MAX_COUNT, check_count, check_same_device, first_derivative_only,
                            not_differentiable)


def mlp_network(input_a, input_b, weights, /, *, last_relu=True):
    """[M, N_last]: x = cat(a, b), then x = relu(x @ W_j) per layer, as lumivox's mlp_network_cuda.

    With last_relu=False the last layer stays linear (x @ W_last).
    Differentiable in input_a, input_b and every weight matrix.  Where no
    gradient is wanted (grad mode off, or no input requiring it), the result
    comes from mlp_network_result, with the same bits and without keeping
    every layer's output.
    """
    weights = list(weights)
    if torch.is_grad_enabled() and any(getattr(t, "requires_grad", False)
                                       for t in (input_a, input_b, *weights)):
        return torch.ops.lumivox.mlp_network(input_a, input_b, weights, bool(last_relu))
    return torch.ops.lumivox.mlp_network_result(input_a, input_b, weights, bool(last_relu))


def _layer_shapes(fn, input_a, input_b, weights):
    torch._check(input_a.dim() == 2 and input_b.dim() == 2,
                 lambda: f"{fn}: input_a and input_b must be two-dimensional, got shapes "
                         f"{list(input_a.shape)} and {list(input_b.shape)}")
    torch._check(input_a.shape[0] == input_b.shape[0],
                 lambda: f"{fn}: input_a and input_b must have the same number of rows, got "
                         f"shapes {list(input_a.shape)} and {list(input_b.shape)}")
    rows = check_count(fn, "M = size 0 of input_a", input_a.shape[0])
    check_count(fn, "size 1 of input_a", input_a.shape[1])
    check_count(fn, "size 1 of input_b", input_b.shape[1])
    width = check_count(fn, "the joined input's width Ka + Kb", input_a.shape[1] + input_b.shape[1])
    torch._check_value(rows * width <= MAX_COUNT,
                       lambda: f"{fn}: the joined input of {rows} rows and {width} features is "
                               "above lumivox's limit of 2^31 - 1 elements")
    if not weights:
        return [(rows, width)]
    shapes = []
    for j, w in enumerate(weights):
        check_same_device(fn, input_a=input_a, **{f"weights[{j}]": w})
        torch._check(w.dim() == 2 and w.shape[0] == width,
                     lambda: f"{fn}: weights[{j}] must have {width} rows, the width of layer "
                             f"{j}'s input, got shape {list(w.shape)}")
        k, n = width, w.shape[1]
        # One check per bound: with a row count only known at run time
        # (rows from march_rays under torch.compile), each bound stays a
        # symbolic condition checked when the graph runs, where Python's
        # `and` would have to decide it while tracing.
        message = (lambda: f"{fn}: layer {j} maps {rows} rows from {k} to {n} features; "
                           "M * K and K * N must stay within lumivox's limit of 2^31 - 1, "
                           "and M * N (the ReLU's work items) within 2^31 - 256")
        for bound in (n <= MAX_COUNT, rows * k <= MAX_COUNT, rows * n <= MAX_COUNT - 255,
                      k * n <= MAX_COUNT):
            torch._check_value(bound, message)
        width = n
        shapes.append((rows, width))
    return shapes


@torch.library.register_fake("lumivox::mlp_network_layers")
def _(input_a, input_b, weights, last_relu=True):
    check_same_device("mlp_network_cuda", input_a=input_a, input_b=input_b)
    return [input_a.new_empty(shape, dtype=torch.float32)
            for shape in _layer_shapes("mlp_network_cuda", input_a, input_b, weights)]


@torch.library.register_fake("lumivox::mlp_network_result")
def _(input_a, input_b, weights, last_relu=True):
    check_same_device("mlp_network_cuda", input_a=input_a, input_b=input_b)
    return input_a.new_empty(_layer_shapes("mlp_network_cuda", input_a, input_b, weights)[-1],
                             dtype=torch.float32)


@torch.library.register_fake("lumivox::mlp_network_backward")
def _(grad, input_a, input_b, weights, layers, last_relu, output_mask=(True, True, True)):
    fn = "mlp_network_backward"
    check_same_device(fn, input_a=input_a, input_b=input_b, grad=grad, layers=layers)
    shapes = _layer_shapes(fn, input_a, input_b, weights)
    torch._check(len(layers) == len(shapes),
                 lambda: f"{fn}: layers must hold {len(shapes)} tensors (one per layer), "
                         f"got {len(layers)}")
    for j, (t, shape) in enumerate(zip(layers, shapes)):
        torch._check_value(tuple(t.shape) == shape,
                           lambda: f"{fn}: layers[{j}] must have shape {list(shape)}, got "
                                   f"{list(t.shape)}")
    torch._check(tuple(grad.shape) == shapes[-1],
                 lambda: f"{fn}: grad must have the result's shape {list(shapes[-1])}, "
                         f"got {list(grad.shape)}")
    need_a, need_b, need_weights = output_mask
    # Gradients not asked for come back empty.
    return (input_a.new_empty(input_a.shape if need_a else (0,), dtype=torch.float32),
            input_b.new_empty(input_b.shape if need_b else (0,), dtype=torch.float32),
            [w.new_empty(w.shape, dtype=torch.float32) for w in weights] if need_weights else [])


def _setup_context(ctx, inputs, output):
    input_a, input_b, weights, last_relu = inputs
    ctx.last_relu = last_relu
    ctx.num_weights = len(weights)
    # Hidden layers' outputs are kept for the backward, not differentiated:
    # their gradients stay None instead of being filled with zeros.
    ctx.mark_non_differentiable(*output[:-1])
    ctx.set_materialize_grads(False)
    ctx.save_for_backward(input_a, input_b, *weights, *output)


def _backward(ctx, grads):
    # last_relu is among the inputs only when the call gave a value other
    # than its default.
    needs_a, needs_b, needs_weights, *flag = ctx.needs_input_grad
    grad = grads[-1]
    if grad is None:  # the result took no part in what is differentiated
        return None, None, [None] * ctx.num_weights, *[None for _ in flag]
    input_a, input_b, *rest = ctx.saved_tensors
    weights, layers = rest[:ctx.num_weights], rest[ctx.num_weights:]
    grad_a, grad_b, grad_weights = torch.ops.lumivox.mlp_network_backward(
        grad, input_a, input_b, weights, layers, ctx.last_relu,
        [needs_a, needs_b, any(needs_weights)])
    return (grad_a if needs_a else None, grad_b if needs_b else None,
            [g if needed else None for g, needed in zip(grad_weights, needs_weights)]
            if grad_weights else [None] * ctx.num_weights,
            *[None for _ in flag])


torch.library.register_autograd("lumivox::mlp_network_layers", _backward,
                                setup_context=_setup_context)
first_derivative_only("mlp_network_backward")
not_differentiable("mlp_network_result")
