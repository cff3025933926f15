// The viewer page surfrecon writes: its mesh and summary come inlined in the
// page (see src/run/view.cpp), so that the file opens anywhere, offline.
//
// Front faces are lit by a light at the eye, in the mesh's colours or clay;
// back faces are drawn in one warning colour, so that a mesh facing the
// wrong way, or a patch of it, shows at once. From a million facets on a
// coarse copy is drawn while the view moves, so that it stays fluid, and the
// whole mesh again once it rests.
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { MeshoptSimplifier } from "meshoptimizer/simplifier";

// From this many facets on the view moves on a coarse copy of about this
// many: what SwiftShader, chromium's software renderer, still turns at 30
// frames a second on a busy server (bench/results_view.md); twice as many
// drew a third as fast.
const COARSE_FROM = 1000000;
const COARSE_FACETS = 50000;
// The view is at rest once it has not moved for this long, in milliseconds.
const REST_AFTER = 150;
// sRGB, 0 to 1: a red that neither clay nor its shading comes near.
const BACK_COLOUR = [0.9, 0.05, 0.1];
const CLAY = [0.78, 0.76, 0.72];

const summary = JSON.parse(document.getElementById("mesh-summary").textContent);

// Lets the renderer that drives this page (surfrecon view --png, the bench)
// know where it stands: `ready` once the first frame is drawn, `frames`
// counting every frame drawn, `coarse` once the coarse copy exists (of
// `coarseFacets`).
const state = { ready: false, frames: 0, coarse: false, coarseFacets: 0, error: null, fps: 0 };
window.surfreconView = state;

function bytes(id) {
  const text = document.getElementById(id).textContent.trim();
  if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) out[i] = binary.charCodeAt(i);
  return out;
}

function style() {
  const css = document.createElement("style");
  css.textContent = `
    html, body { margin: 0; height: 100%; overflow: hidden; background: #20242a;
                 font: 13px/1.4 system-ui, sans-serif; color: #e8e8e8; }
    canvas { display: block; }
    #panel { position: absolute; top: 10px; left: 10px; background: rgba(20, 22, 26, 0.85);
             padding: 8px 12px; border-radius: 6px; min-width: 200px; }
    #panel h1 { font-size: 14px; margin: 0 0 6px; word-break: break-all; }
    #panel table { border-collapse: collapse; }
    #panel td { padding: 0 8px 0 0; }
    #panel td + td { text-align: right; font-variant-numeric: tabular-nums; }
    #panel button { margin: 6px 6px 0 0; font: inherit; }
    #panel .warning { color: #ff6b6b; }
    #panel .key { display: inline-block; width: 10px; height: 10px; margin-right: 4px; }
    #panel .hint { color: #a0a4aa; font-size: 12px; margin-top: 4px; }`;
  document.head.appendChild(css);
}

function number(value) {
  return value.toLocaleString("en-US");
}

function panel(coarseFacets) {
  const div = document.createElement("div");
  div.id = "panel";
  const rows = [
    ["vertices", number(summary.vertices)],
    ["faces", number(summary.faces)],
    ["parts", number(summary.parts)],
    ["boundary edges", number(summary.boundary_edges)],
    ["smallest angle", summary.smallest_angle.toFixed(1) + "°"],
    ["area", summary.area.toPrecision(4)],
    ["colours", summary.coloured ? "per vertex" : "none"],
  ];
  if (coarseFacets) rows.push(["while moving", number(coarseFacets) + " faces"]);
  rows.push(["frames a second", '<span id="fps">–</span>']);
  const back = `rgb(${BACK_COLOUR.map((c) => Math.round(c * 255)).join(",")})`;
  div.innerHTML =
    `<h1></h1><table>${rows.map(([k, v]) => `<tr><td>${k}</td><td>${v}</td></tr>`).join("")}</table>` +
    `<div class="hint"><span class="key" style="background:${back}"></span>back faces (facing inwards)</div>` +
    `<button id="reset">reset (r)</button><button id="wireframe">wireframe (w)</button>` +
    `<div class="hint">drag: orbit · right drag: pan · wheel: zoom</div>`;
  div.querySelector("h1").textContent = summary.name;
  document.body.appendChild(div);
}

// Lit by a light at the eye, by the facet's own normal (from the screen-space
// derivatives of its position, so the file needs no normals and every facet
// shows); gl_FrontFacing tells the sides apart.
const material = new THREE.ShaderMaterial({
  side: THREE.DoubleSide,
  vertexColors: summary.coloured,
  uniforms: {
    backColour: { value: new THREE.Color().setRGB(...BACK_COLOUR, THREE.SRGBColorSpace) },
    clay: { value: new THREE.Color().setRGB(...CLAY, THREE.SRGBColorSpace) },
  },
  vertexShader: `
    varying vec3 viewPosition;
    varying vec3 tint;
    uniform vec3 clay;
    void main() {
      #ifdef USE_COLOR
        tint = color;
      #else
        tint = clay;
      #endif
      vec4 place = modelViewMatrix * vec4(position, 1.0);
      viewPosition = place.xyz;
      gl_Position = projectionMatrix * place;
    }`,
  fragmentShader: `
    varying vec3 viewPosition;
    varying vec3 tint;
    uniform vec3 backColour;
    void main() {
      vec3 normal = normalize(cross(dFdx(viewPosition), dFdy(viewPosition)));
      float facing = abs(dot(normal, normalize(-viewPosition)));
      float light = 0.3 + 0.7 * facing;
      // Seen edge on, at a closed mesh's outline, back faces are no fault:
      // there they fade to grey, so that no red fringe rims every mesh.
      vec3 back = mix(vec3(0.35), backColour, smoothstep(0.05, 0.3, facing));
      vec3 base = gl_FrontFacing ? tint : back;
      gl_FragColor = vec4(base * light, 1.0);
      #include <colorspace_fragment>
    }`,
});

function geometryOf(positions, triangles, colours) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
  if (colours) geometry.setAttribute("color", new THREE.BufferAttribute(colours, 3, true));
  geometry.setIndex(new THREE.BufferAttribute(triangles, 1));
  return geometry;
}

function start() {
  style();
  const positions = new Float32Array(bytes("mesh-positions").buffer);
  const triangles = new Uint32Array(bytes("mesh-triangles").buffer);
  const colours = summary.coloured ? bytes("mesh-colours") : null;
  const facets = triangles.length / 3;
  const coarseWanted = facets >= COARSE_FROM;
  state.coarseWanted = coarseWanted;
  panel(coarseWanted ? COARSE_FACETS : 0);

  // Multisampling costs a software renderer (a server's, CI's) more than the
  // coarse copy saves: the large meshes go without.
  const renderer = new THREE.WebGLRenderer({ antialias: !coarseWanted });
  renderer.setPixelRatio(window.devicePixelRatio);
  renderer.setSize(window.innerWidth, window.innerHeight);
  renderer.setClearColor(0x20242a);
  document.body.appendChild(renderer.domElement);

  const scene = new THREE.Scene();
  const whole = new THREE.Mesh(geometryOf(positions, triangles, colours), material);
  scene.add(whole);
  let coarse = null;

  // Framed on the bounding sphere, seen from the front and a little above,
  // z up: as the scans' frames are (georeferenced ones, the sample).
  const geometry = whole.geometry;
  geometry.computeBoundingSphere();
  const sphere = geometry.boundingSphere;
  const radius = sphere.radius > 0 ? sphere.radius : 1;
  const camera = new THREE.PerspectiveCamera(35, window.innerWidth / window.innerHeight,
                                             radius / 100, radius * 100);
  const distance = radius / Math.sin(THREE.MathUtils.degToRad(35 / 2)) * 1.1;
  camera.up.set(0, 0, 1);
  const direction = new THREE.Vector3(0.45, -1, 0.4).normalize();
  camera.position.copy(sphere.center).addScaledVector(direction, distance);
  camera.lookAt(sphere.center);

  const controls = new OrbitControls(camera, renderer.domElement);
  controls.target.copy(sphere.center);
  controls.screenSpacePanning = true;
  controls.update();
  controls.saveState();

  let moving = false;
  let lastMove = 0;
  let wanted = true;
  const fpsText = document.getElementById("fps");
  let second = performance.now();
  let framesThisSecond = 0;

  // At rest once a while has passed with no move since the last frame drawn:
  // by the frames' own times, so that one slow frame (a busy machine) does
  // not pass for a rest and bring the whole mesh into the next one.
  let movedSinceFrame = false;
  function draw(now) {
    if (movedSinceFrame) {
      movedSinceFrame = false;
      moving = true;
      lastMove = now;
    } else if (moving && now - lastMove > REST_AFTER) {
      moving = false;
      wanted = true;
    }
    if (wanted) {
      wanted = false;
      const onCoarse = moving && coarse !== null;
      whole.visible = !onCoarse;
      if (coarse) coarse.visible = onCoarse;
      renderer.render(scene, camera);
      state.frames += 1;
      framesThisSecond += 1;
    }
    if (now - second >= 1000) {
      state.fps = (framesThisSecond * 1000) / (now - second);
      fpsText.textContent = framesThisSecond > 0 ? state.fps.toFixed(0) : "at rest";
      second = now;
      framesThisSecond = 0;
    }
    requestAnimationFrame(draw);
  }

  function moved() {
    movedSinceFrame = true;
    wanted = true;
  }
  controls.addEventListener("change", moved);

  function reset() {
    controls.reset();
    moved();
  }
  function toggleWireframe() {
    material.wireframe = !material.wireframe;
    wanted = true;
  }
  document.getElementById("reset").addEventListener("click", reset);
  document.getElementById("wireframe").addEventListener("click", toggleWireframe);
  window.addEventListener("keydown", (event) => {
    if (event.key === "r") reset();
    else if (event.key === "w") toggleWireframe();
  });
  window.addEventListener("resize", () => {
    camera.aspect = window.innerWidth / window.innerHeight;
    camera.updateProjectionMatrix();
    renderer.setSize(window.innerWidth, window.innerHeight);
    wanted = true;
  });

  // Turns the view about its target by `degrees` a frame for `seconds`, as
  // a drag would, and gives the frames drawn a second meanwhile: the
  // bench's measure of how the page orbits.
  state.orbit = (seconds, degrees = 2) =>
    new Promise((done) => {
      const begin = performance.now();
      const framesBefore = state.frames;
      const offset = new THREE.Vector3();
      const turn = new THREE.Quaternion().setFromAxisAngle(camera.up, THREE.MathUtils.degToRad(degrees));
      function step(now) {
        if (now - begin >= seconds * 1000) {
          done(((state.frames - framesBefore) * 1000) / (now - begin));
          return;
        }
        offset.copy(camera.position).sub(controls.target).applyQuaternion(turn);
        camera.position.copy(controls.target).add(offset);
        controls.update();
        requestAnimationFrame(step);
      }
      requestAnimationFrame(step);
    });
  state.reset = reset;
  state.toggleWireframe = toggleWireframe;

  requestAnimationFrame((now) => {
    draw(now);
    state.ready = true;
    // Made once the whole mesh is on the screen, so that it does not hold
    // up the first frame.
    if (coarseWanted)
      MeshoptSimplifier.ready.then(() => {
        const [indices] = MeshoptSimplifier.simplifySloppy(triangles, positions, 3, null,
                                                           COARSE_FACETS * 3, 1);
        // Its own few vertices: the renderer would otherwise walk the whole mesh's.
        const [remap, kept] = MeshoptSimplifier.compactMesh(indices);
        const coarsePositions = new Float32Array(kept * 3);
        const coarseColours = colours ? new Uint8Array(kept * 3) : null;
        for (let i = 0; i < remap.length; ++i) {
          const to = remap[i];
          if (to === 0xffffffff) continue;
          for (let k = 0; k < 3; ++k) {
            coarsePositions[to * 3 + k] = positions[i * 3 + k];
            if (coarseColours) coarseColours[to * 3 + k] = colours[i * 3 + k];
          }
        }
        coarse = new THREE.Mesh(geometryOf(coarsePositions, indices, coarseColours), material);
        coarse.visible = false;
        scene.add(coarse);
        state.coarse = true;
        state.coarseFacets = indices.length / 3;
      });
  });
}

try {
  start();
} catch (error) {
  state.error = String(error);
  console.error("surfrecon view: " + error);
  const line = document.createElement("p");
  line.textContent = "This page cannot show its mesh: " + error;
  document.body.appendChild(line);
}
