#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Takes the README's screenshot of `edof review`: the bundled sample stack
at 2:1, a stroke painted from frame 5, the depth overlay at half opacity,
in headless Chromium (install-deps.sh --test installs it).

    scripts/review-screenshot.py build/edof data/review-screenshot.png
"""

import glob
import os
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains


def main(cli, out):
    frames = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "..", "data", "sample", "frame_*.png")))
    with tempfile.TemporaryDirectory() as d:
        review = subprocess.Popen(
            [cli, "review", "--quiet", "-o", f"{d}/f.png", "--depth", f"{d}/i.png", "--transforms", f"{d}/t.json",
             *frames], stdout=subprocess.PIPE, text=True)
        address = review.stdout.readline().strip()
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--window-size=1100,580", "--force-device-scale-factor=1"):
            options.add_argument(a)
        browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            browser.get(address)
            settle = "return window.edofReview && edofReview.settled() && edofReview.contestReady()"
            while not browser.execute_script(settle):
                time.sleep(0.1)
            browser.execute_script("edofReview.setView(2, -115, -10)")
            actions = ActionChains(browser)
            actions.send_keys("." * 5 + "]]").perform()
            pointer = actions.w3c_actions.pointer_action
            pointer.move_to_location(440, 330).pointer_down()
            for x in range(440, 700, 20):
                pointer.move_to_location(x, 330 + (x - 440) // 4)
            pointer.pointer_up()
            actions.perform()
            ActionChains(browser).send_keys("d").perform()
            browser.execute_script("const o = document.getElementById('opacity'); o.value = 45;"
                                   "o.dispatchEvent(new Event('input'));")
            hover = ActionChains(browser)
            hover.w3c_actions.pointer_action.move_to_location(580, 360)
            hover.perform()
            time.sleep(1)
            while not browser.execute_script(settle):
                time.sleep(0.1)
            browser.save_screenshot(out)
        finally:
            browser.quit()
            review.kill()
            review.wait()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
