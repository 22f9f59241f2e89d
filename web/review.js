// SPDX-License-Identifier: Apache-2.0
// The review page: the composite (or any registered frame) drawn from
// tiles at the level of detail the zoom needs, the depth overlay, the
// choice under the cursor, and strokes that paint a frame into the
// composite, sent to the server, which keeps the index and the composite.
"use strict";

const canvas = document.getElementById("canvas");
const ctx = canvas.getContext("2d");
const $ = (id) => document.getElementById(id);

const state = {
  info: null,
  scale: 1,       // screen pixels per image pixel
  ox: 0, oy: 0,   // the image point at the canvas's top left corner
  showFrame: false,
  frame: 0,
  depth: false,
  contest: false,       // the overlay of contested choices is shown
  contestReady: false,  // the server has made it
  opacity: 0.6,
  eraser: false,
  radius: 12,
  stroke: null,   // image points of the stroke being drawn
  pan: null,      // {x, y, ox, oy} while dragging the view
  tiles: new Map(),   // url -> Image
  stamps: new Map(),  // "level/x/y" -> edits that touched the tile
  loading: 0,
  busy: 0,        // requests to the server under way
  strokeEnded: null,  // when the last stroke's button went up, until drawn
  strokeMs: null,     // from then until its tiles were drawn
};

function say(text) { $("status").textContent = text; }

function maxLevel() {
  const side = Math.max(state.info.width, state.info.height);
  let level = 0;
  while ((state.info.tile << level) < side) level++;
  return level;
}

function levelFor(scale) {
  const level = Math.floor(Math.log2(1 / scale));
  return Math.max(0, Math.min(maxLevel(), level));
}

function tileUrl(layer, level, x, y) {
  // Edits change neither a frame nor the contested map (of the automatic
  // choice).
  const fixed = layer === "frame" || layer === "contest";
  const stamp = fixed ? 0 : (state.stamps.get(`${level}/${x}/${y}`) || 0);
  const frame = layer === "frame" ? `&frame=${state.frame}` : "";
  return `tile?layer=${layer}${frame}&level=${level}&x=${x}&y=${y}&v=${stamp}`;
}

function tile(url) {
  let image = state.tiles.get(url);
  if (!image) {
    image = new Image();
    state.loading++;
    image.onload = image.onerror = () => { state.loading--; draw(); noteStrokeDrawn(); };
    image.src = url;
    state.tiles.set(url, image);
    if (state.tiles.size > 600) state.tiles.delete(state.tiles.keys().next().value);
  }
  return image.complete && image.naturalWidth ? image : null;
}

function noteStrokeDrawn() {
  if (state.strokeEnded !== null && state.loading === 0 && state.busy === 0) {
    state.strokeMs = performance.now() - state.strokeEnded;
    state.strokeEnded = null;
  }
}

function drawLayer(layer, alpha) {
  const level = levelFor(state.scale);
  const side = state.info.tile << level;
  const x0 = Math.max(0, Math.floor(state.ox / side));
  const y0 = Math.max(0, Math.floor(state.oy / side));
  const x1 = Math.min(Math.ceil(state.info.width / side), Math.ceil((state.ox + canvas.width / state.scale) / side));
  const y1 = Math.min(Math.ceil(state.info.height / side), Math.ceil((state.oy + canvas.height / state.scale) / side));
  ctx.globalAlpha = alpha;
  // Pixels stay square from 1:1 on, so that each shows its own value.
  ctx.imageSmoothingEnabled = state.scale * (1 << level) < 1;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const image = tile(tileUrl(layer, level, x, y));
      if (!image) continue;
      const sx = (x * side - state.ox) * state.scale, sy = (y * side - state.oy) * state.scale;
      const f = state.scale * (1 << level);
      ctx.drawImage(image, Math.round(sx), Math.round(sy),
                    Math.round(sx + image.naturalWidth * f) - Math.round(sx),
                    Math.round(sy + image.naturalHeight * f) - Math.round(sy));
    }
  }
  ctx.globalAlpha = 1;
}

function draw() {
  if (!state.info) return;
  ctx.fillStyle = "#222";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  drawLayer(state.showFrame ? "frame" : "composite", 1);
  if (state.depth) drawLayer("depth", state.opacity);
  if (state.contest && state.contestReady) drawLayer("contest", state.opacity);
  if (state.stroke) {
    ctx.strokeStyle = state.eraser ? "rgba(255,255,255,0.7)" : "rgba(255,80,80,0.7)";
    ctx.lineWidth = Math.max(1, 2 * state.radius * state.scale);
    ctx.lineCap = ctx.lineJoin = "round";
    ctx.beginPath();
    state.stroke.forEach(([x, y], i) => {
      const sx = (x + 0.5 - state.ox) * state.scale, sy = (y + 0.5 - state.oy) * state.scale;
      if (i === 0) ctx.moveTo(sx, sy); else ctx.lineTo(sx, sy);
    });
    if (state.stroke.length === 1) ctx.lineTo(...screenOf(state.stroke[0]));
    ctx.stroke();
  }
}

function screenOf([x, y]) {
  return [(x + 0.5 - state.ox) * state.scale + 0.01, (y + 0.5 - state.oy) * state.scale];
}

function imageOf(event) {
  const r = canvas.getBoundingClientRect();
  return [Math.floor((event.clientX - r.left) / state.scale + state.ox),
          Math.floor((event.clientY - r.top) / state.scale + state.oy)];
}

function setView(scale, ox, oy) {
  state.scale = Math.min(64, Math.max(1 / 4096, scale));
  state.ox = ox;
  state.oy = oy;
  draw();
}

function fit() {
  const s = Math.min(canvas.width / state.info.width, canvas.height / state.info.height);
  setView(s, -(canvas.width / s - state.info.width) / 2, -(canvas.height / s - state.info.height) / 2);
}

function zoomAt(factor, cx, cy) {
  const x = cx / state.scale + state.ox, y = cy / state.scale + state.oy;
  const scale = state.scale * factor;
  setView(scale, x - cx / scale, y - cy / scale);
}

// Tiles of the composite and depth layers that `rect` [x, y, w, h] touches
// are drawn anew.
function invalidate(rect) {
  if (!rect || rect[2] <= 0) return;
  for (let level = 0; level <= maxLevel(); level++) {
    const side = state.info.tile << level;
    for (let y = Math.floor(rect[1] / side); y <= Math.floor((rect[1] + rect[3] - 1) / side); y++)
      for (let x = Math.floor(rect[0] / side); x <= Math.floor((rect[0] + rect[2] - 1) / side); x++) {
        const key = `${level}/${x}/${y}`;
        state.stamps.set(key, (state.stamps.get(key) || 0) + 1);
      }
  }
  draw();
}

async function post(name, body) {
  state.busy++;
  try {
    const response = await fetch(name, {method: "POST", body: body ? JSON.stringify(body) : ""});
    const text = await response.text();
    if (!response.ok) throw new Error(text.trim() || response.statusText);
    return JSON.parse(text);
  } finally {
    state.busy--;
  }
}

async function act(name, body) {
  try {
    const answer = await post(name, body);
    invalidate(answer.changed);
    return answer;
  } catch (e) {
    say(`${name}: ${e.message}`);
    return null;
  }
}

async function save() {
  say("saving...");
  const answer = await act("save");
  if (answer) say(`saved ${answer.saved}`);
}

async function done() {
  const answer = await act("done");
  if (answer) {
    say("done: the server has stopped");
    document.querySelectorAll("#bar button, #bar input").forEach((e) => { e.disabled = true; });
  }
}

function setFrame(k) {
  state.frame = Math.max(0, Math.min(state.info.frames - 1, k));
  $("frame").value = state.frame;
  $("frame-number").textContent = state.frame;
  $("frame").title = state.info.names[state.frame];
  // The server registers the frame on its first tile: asked now, the first
  // stroke with it need not wait for that.
  tile(tileUrl("frame", maxLevel(), 0, 0));
  draw();
}

// The contested overlay: asked for before the server has made the map, it
// says so and waits.
function setContest(on) {
  state.contest = on && state.contestReady;
  $("contest").checked = state.contest;
  if (on && !state.contestReady) say("the contested map is still being computed");
  draw();
}

async function waitForContest() {
  for (;;) {
    try {
      const response = await fetch("contest");
      const answer = await response.json();
      if (answer.ready) break;
      if (answer.error) {
        $("contest-state").textContent = "(failed)";
        $("contest-state").title = answer.error;
        return;
      }
    } catch (e) {
      return;  // the server has stopped
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  state.contestReady = true;
  $("contest").disabled = false;
  $("contest-state").textContent = "";
}

function setTool(eraser) {
  state.eraser = eraser;
  $("brush").classList.toggle("on", !eraser);
  $("eraser").classList.toggle("on", eraser);
}

function setRadius(r) {
  state.radius = Math.max(1, Math.min(200, r));
  $("size").value = state.radius;
  $("size-number").textContent = state.radius;
}

function setShowFrame(on) {
  state.showFrame = on;
  $("view").textContent = on ? "Frame" : "Composite";
  $("view").classList.toggle("on", on);
  draw();
}

let lastAsked = 0;
async function showChoice(event) {
  const now = performance.now();
  if (now - lastAsked < 40) return;
  lastAsked = now;
  const [x, y] = imageOf(event);
  if (x < 0 || y < 0 || x >= state.info.width || y >= state.info.height) return;
  const response = await fetch(`pixel?x=${x}&y=${y}`);
  if (!response.ok) return;
  const choice = await response.json();
  say(`${x}, ${y}: frame ${choice.frame}` + (choice.frame !== choice.auto ? ` (automatic ${choice.auto})` : "") +
      (choice.contest >= 0 ? `, contested ${choice.contest}/255` : ""));
}

canvas.addEventListener("contextmenu", (e) => e.preventDefault());
canvas.addEventListener("pointerdown", (e) => {
  canvas.setPointerCapture(e.pointerId);
  if (e.button === 0 && !e.shiftKey) {
    state.stroke = [imageOf(e)];
  } else {
    state.pan = {x: e.clientX, y: e.clientY, ox: state.ox, oy: state.oy};
  }
  draw();
});
canvas.addEventListener("pointermove", (e) => {
  if (state.stroke) {
    const p = imageOf(e), last = state.stroke[state.stroke.length - 1];
    if (p[0] !== last[0] || p[1] !== last[1]) state.stroke.push(p);
    draw();
  } else if (state.pan) {
    setView(state.scale, state.pan.ox - (e.clientX - state.pan.x) / state.scale,
            state.pan.oy - (e.clientY - state.pan.y) / state.scale);
  }
  showChoice(e);
});
canvas.addEventListener("pointerup", async () => {
  state.pan = null;
  const stroke = state.stroke;
  if (!stroke) return;
  state.strokeEnded = performance.now();
  await act("paint", {frame: state.eraser ? -1 : state.frame, radius: state.radius, points: stroke});
  state.stroke = null;
  draw();
  noteStrokeDrawn();
});
canvas.addEventListener("wheel", (e) => {
  e.preventDefault();
  const r = canvas.getBoundingClientRect();
  zoomAt(e.deltaY < 0 ? 1.25 : 0.8, e.clientX - r.left, e.clientY - r.top);
}, {passive: false});

document.addEventListener("keydown", (e) => {
  if (!state.info) return;
  const key = e.key;
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && (key === "z" || key === "Z")) { act(e.shiftKey ? "redo" : "undo"); }
  else if (ctrl && key === "y") { act("redo"); }
  else if (ctrl && key === "s") { save(); }
  else if (ctrl) { return; }
  else if (key === "ArrowLeft" || key === ",") { setFrame(state.frame - 1); }
  else if (key === "ArrowRight" || key === ".") { setFrame(state.frame + 1); }
  else if (key === "f") { setShowFrame(!state.showFrame); }
  else if (key === "d") { state.depth = !state.depth; $("depth").checked = state.depth; draw(); }
  else if (key === "c") { setContest(!state.contest); }
  else if (key === "b") { setTool(false); }
  else if (key === "e") { setTool(true); }
  else if (key === "[") { setRadius(Math.round(state.radius / 1.25)); }
  else if (key === "]") { setRadius(Math.ceil(state.radius * 1.25)); }
  else if (key === "s") { save(); }
  else if (key === "1") { const cx = canvas.width / 2, cy = canvas.height / 2; zoomAt(1 / state.scale, cx, cy); }
  else if (key === "0") { fit(); }
  else if (key === "+" || key === "=") { zoomAt(1.25, canvas.width / 2, canvas.height / 2); }
  else if (key === "-") { zoomAt(0.8, canvas.width / 2, canvas.height / 2); }
  else return;
  e.preventDefault();
});

$("view").onclick = () => setShowFrame(!state.showFrame);
$("frame").oninput = () => setFrame(Number($("frame").value));
$("depth").onchange = () => { state.depth = $("depth").checked; draw(); };
$("contest").onchange = () => setContest($("contest").checked);
$("opacity").oninput = () => { state.opacity = Number($("opacity").value) / 100; draw(); };
$("brush").onclick = () => setTool(false);
$("eraser").onclick = () => setTool(true);
$("size").oninput = () => setRadius(Number($("size").value));
$("undo").onclick = () => act("undo");
$("redo").onclick = () => act("redo");
$("save").onclick = save;
$("done").onclick = done;

function resize() {
  canvas.width = canvas.clientWidth;
  canvas.height = canvas.clientHeight;
  draw();
}
window.addEventListener("resize", resize);

// For scripts that drive the page (its tests): the view, and whether every
// tile and request is in.
window.edofReview = {
  setView,
  settled: () => state.info !== null && state.loading === 0 && state.busy === 0,
  view: () => ({scale: state.scale, ox: state.ox, oy: state.oy, frame: state.frame}),
  strokeMs: () => state.strokeMs,  // the last stroke, from release to drawn
  contestReady: () => state.contestReady,
};

(async () => {
  const response = await fetch("info");
  state.info = await response.json();
  $("frame").max = state.info.frames - 1;
  resize();
  setFrame(0);
  fit();
  say(`${state.info.width} x ${state.info.height}, ${state.info.frames} frames`);
  waitForContest();
})();
