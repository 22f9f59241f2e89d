#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Times fuse and the review page on a large moved stack: `edof stack` and
`edof fuse` of its index (which must give its composite bit for bit), then
`edof review` in headless Chromium: from the stack being ready to the page
drawn (while the map of contested choices is made in the background), the
map ready and drawn, a stroke from painted to drawn, and a save.

    scripts/review-benchmark.py build/edof [--width 6000 --height 4000 --frames 15]

The frames are the bundled sample's, enlarged and each shifted one pixel
further right, as uncompressed TIFF in a temporary directory.
"""

import argparse
import glob
import os
import subprocess
import tempfile
import time

import numpy as np
import tifffile
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains

HERE = os.path.dirname(os.path.abspath(__file__))


def make_frames(directory, width, height, count):
    sample = sorted(glob.glob(os.path.join(HERE, "..", "data", "sample", "frame_*.png")))
    paths = []
    for k in range(count):
        source = Image.open(sample[k * len(sample) // count]).convert("RGB")
        wide = np.array(source.resize((width + count, height), Image.BICUBIC))
        paths.append(os.path.join(directory, f"frame_{k:02d}.tif"))
        tifffile.imwrite(paths[-1], wide[:, k:k + width])
    return paths


def timed(command):
    start = time.perf_counter()
    run = subprocess.run(command, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return time.perf_counter() - start


def settle(browser):
    while not browser.execute_script("return window.edofReview && edofReview.settled()"):
        time.sleep(0.005)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--width", type=int, default=6000)
    parser.add_argument("--height", type=int, default=4000)
    parser.add_argument("--frames", type=int, default=15)
    a = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        frames = make_frames(d, a.width, a.height, a.frames)
        out, index, registration = f"{d}/stack.tif", f"{d}/index.tif", f"{d}/t.json"
        stack = timed([a.cli, "stack", "--quiet", "--compression", "none", "-o", out, "--depth", index,
                       "--transforms", registration, *frames])
        fuse = timed([a.cli, "fuse", "--compression", "none", "--index", index, "--transforms", registration,
                      "-o", f"{d}/fused.tif", *frames])
        same = np.array_equal(tifffile.imread(out), tifffile.imread(f"{d}/fused.tif"))
        print(f"{a.width}x{a.height} x {a.frames} frames, moved: stack {stack:.2f} s, fuse {fuse:.2f} s, "
              f"fused {'bit for bit' if same else 'NOT'} as stacked")

        # The browser first, so that the page's times start at the address.
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--window-size=1600,1000", "--force-device-scale-factor=1"):
            options.add_argument(argument)
        browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        start = time.perf_counter()
        review = subprocess.Popen([a.cli, "review", "--quiet", "--compression", "none", "-o", f"{d}/r.tif",
                                   "--depth", f"{d}/r-index.tif", "--transforms", f"{d}/r.json", *frames],
                                  stdout=subprocess.PIPE, text=True)
        address = review.stdout.readline().strip()
        printed = time.perf_counter()
        serving = printed - start
        try:
            start = time.perf_counter()
            browser.get(address)
            settle(browser)
            page = time.perf_counter() - start
            print(f"review: serving {serving - stack:+.2f} s after a stack's time ({serving:.2f} s in all), "
                  f"page drawn (whole image) {page:.2f} s later, "
                  f"{time.perf_counter() - printed:.2f} s after the address was printed")
            while not browser.execute_script("return edofReview.contestReady()"):
                time.sleep(0.01)
            ready = time.perf_counter() - printed
            start = time.perf_counter()
            ActionChains(browser).send_keys("c").perform()
            settle(browser)
            print(f"contested map ready {ready:.2f} s after the address was printed, "
                  f"drawn {time.perf_counter() - start:.2f} s after C")
            ActionChains(browser).send_keys("c").perform()
            ActionChains(browser).send_keys(".....").perform()  # frame 5, registered on its way
            settle(browser)
            browser.execute_script(f"edofReview.setView(1, {a.width // 2}, {a.height // 2})")
            settle(browser)
            for zoom in (1, 0.25, 4):
                browser.execute_script(f"edofReview.setView({zoom}, {a.width // 2}, {a.height // 2})")
                settle(browser)
                actions = ActionChains(browser)
                pointer = actions.w3c_actions.pointer_action
                pointer.move_to_location(300, 300).pointer_down()
                pointer.move_to_location(700, 400).pointer_up()
                actions.perform()
                settle(browser)
                ms = browser.execute_script("return edofReview.strokeMs()")
                print(f"stroke at {zoom}:1 (radius 12 px): drawn {ms:.0f} ms after the button's release")
            start = time.perf_counter()
            ActionChains(browser).send_keys("s").perform()
            settle(browser)
            saved = time.perf_counter() - start
            print(f"save: {saved:.2f} s for {os.path.getsize(f'{d}/r.tif') / 2**20:.0f} MiB and "
                  f"{os.path.getsize(f'{d}/r-index.tif') / 2**20:.0f} MiB")
            fuse = timed([a.cli, "fuse", "--compression", "none", "--index", f"{d}/r-index.tif",
                          "--transforms", f"{d}/r.json", "-o", f"{d}/r-fused.tif", *frames])
            same = np.array_equal(tifffile.imread(f"{d}/r.tif"), tifffile.imread(f"{d}/r-fused.tif"))
            print(f"the saved index fused ({fuse:.2f} s) {'bit for bit' if same else 'NOT'} as saved")
        finally:
            browser.quit()
            review.kill()
            review.wait()


if __name__ == "__main__":
    main()
