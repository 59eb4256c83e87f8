"""A Modbus RTU slave that this project did not write: pymodbus's serial server.

Usage: pymodbus_slave.py DEVICE [--baudrate N] [--registers N]

Serves slave 1 on DEVICE with holding registers 0 .. N-1, register n holding
n; a request beyond them gets exception 2, as from a device with a smaller
register map. Prints "ready" on standard output once the port is open and
served, and serves until killed.
"""

import argparse
import asyncio
import inspect
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext

# pymodbus renamed the per-device context in 3.9, and chose framers by name
# from 3.7 on; Debian 12 ships 3.0, later releases ship newer ones.
try:
    from pymodbus.datastore import ModbusDeviceContext as DeviceContext
except ImportError:
    from pymodbus.datastore import ModbusSlaveContext as DeviceContext
try:
    from pymodbus import FramerType

    RTU_FRAMER = FramerType.RTU
except ImportError:
    from pymodbus.framer.rtu_framer import ModbusRtuFramer as RTU_FRAMER
try:
    from pymodbus.server import ModbusSerialServer
except ImportError:
    from pymodbus.server.async_io import ModbusSerialServer


def device_context(registers):
    """A context whose register n holds n, for n below `registers`."""
    # Some releases number a block's registers from 1 whatever the request
    # says; find out where register 0 lands and lay the block there.
    kwargs = {}
    if "zero_mode" in inspect.signature(DeviceContext.__init__).parameters:
        kwargs["zero_mode"] = True
    probe = DeviceContext(hr=ModbusSequentialDataBlock(0, list(range(2))), **kwargs)
    first = probe.getValues(3, 0, 1)[0]
    return DeviceContext(hr=ModbusSequentialDataBlock(first, list(range(registers))), **kwargs)


def context_of(registers):
    device = device_context(registers)
    parameters = inspect.signature(ModbusServerContext.__init__).parameters
    if "devices" in parameters:
        return ModbusServerContext(devices={1: device}, single=False)
    return ModbusServerContext(slaves={1: device}, single=False)


async def serve(arguments):
    server = ModbusSerialServer(
        context_of(arguments.registers),
        framer=RTU_FRAMER,
        port=arguments.device,
        baudrate=arguments.baudrate,
        bytesize=8,
        parity="N",
        stopbits=2,
    )
    if "background" in inspect.signature(server.serve_forever).parameters:
        await server.serve_forever(background=True)
    elif hasattr(server, "listen"):
        await server.listen()
    else:
        # 3.0: start() opens the port and serves from then on.
        await server.start()
    if getattr(server, "transport", None) is None:
        sys.exit(f"cannot open {arguments.device}")
    print("ready", flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("device")
    parser.add_argument("--baudrate", type=int, default=19200)
    parser.add_argument("--registers", type=int, default=200)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
