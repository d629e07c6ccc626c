// The tags of the live map as one custom WebGL layer: a dot per tag with a
// white rim, drawn from one typed array of positions. Setting a position is
// a few stores into that array; the array is handed to the GPU once per
// drawn frame when something changed, so thousands of tags cost one buffer
// upload and one draw call a frame, with no GeoJSON, no worker round trip
// and no tiles.
//
// Positions are kept relative to an origin near the tags (the first one
// set) in mercator units scaled up, so that float32 keeps millimetres; the
// origin goes into the matrix, which is composed in float64.

const SCALE = 2 ** 24;
// Per tag: x, y (scaled mercator offsets from the origin) and opacity.
const STRIDE = 3;

const VERTEX = `#version 300 es
uniform mat4 u_matrix;
uniform float u_size;
in vec2 a_pos;
in float a_opacity;
out float v_opacity;
void main() {
  gl_Position = u_matrix * vec4(a_pos, 0.0, 1.0);
  gl_PointSize = u_size;
  v_opacity = a_opacity;
}`;

// The dot's fill and rim in pixels from its centre, with a pixel of
// smoothing at each edge; colours are premultiplied.
const FRAGMENT = `#version 300 es
precision highp float;
uniform float u_size;
uniform float u_radius;
uniform float u_rim;
uniform vec3 u_fill;
in float v_opacity;
out vec4 fragColor;
void main() {
  float d = length(gl_PointCoord - 0.5) * u_size;
  float outer = u_radius + u_rim;
  if (d > outer + 0.5) discard;
  float a = clamp(outer + 0.5 - d, 0.0, 1.0) * v_opacity;
  float f = clamp(u_radius + 0.5 - d, 0.0, 1.0);
  fragColor = vec4(mix(vec3(1.0), u_fill, f) * a, a);
}`;

// Web mercator of [lng, lat] in 0..1 (MercatorCoordinate.fromLngLat).
export function mercator(lng, lat) {
  const y = Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360));
  return [(180 + lng) / 360, (180 - (180 / Math.PI) * y) / 360];
}

function hexColour(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

function compile(gl, type, source) {
  const s = gl.createShader(type);
  gl.shaderSource(s, source);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(`tag layer shader: ${gl.getShaderInfoLog(s)}`);
  return s;
}

export class TagLayer {
  // `radius` and `rim` in CSS pixels; `colour` as "#rrggbb".
  constructor(id, {radius, rim, colour}) {
    this.id = id;
    this.type = 'custom';
    this.renderingMode = '2d';
    this.radius = radius;
    this.rim = rim;
    this.fill = hexColour(colour);
    this.count = 0;
    this.data = new Float32Array(64 * STRIDE);
    this.origin = null;
    this.dirty = false;
    this.uploaded = 0;  // the capacity of the GPU buffer, in floats
    this.map = null;
    this.gl = null;
  }

  // Adds a tag; gives its index.
  add(lng, lat, opacity) {
    if (this.count * STRIDE === this.data.length) {
      const grown = new Float32Array(this.data.length * 2);
      grown.set(this.data);
      this.data = grown;
    }
    const i = this.count++;
    this.set(i, lng, lat, opacity);
    return i;
  }

  set(i, lng, lat, opacity) {
    const [x, y] = mercator(lng, lat);
    if (!this.origin) this.origin = [x, y];
    const o = i * STRIDE;
    this.data[o] = (x - this.origin[0]) * SCALE;
    this.data[o + 1] = (y - this.origin[1]) * SCALE;
    this.data[o + 2] = opacity;
    this.changed();
  }

  setSize(radius, rim) {
    this.radius = radius;
    this.rim = rim;
  }

  setOpacity(i, opacity) {
    const o = i * STRIDE + 2;
    if (this.data[o] === opacity) return;
    this.data[o] = opacity;
    this.changed();
  }

  // The index of the tag drawn nearest the page point `point` of the map
  // (pixels in its container) within `r` pixels, or -1.
  nearest(point, r) {
    if (!this.map || !this.origin) return -1;
    const ll = this.map.unproject(point);
    const [x, y] = mercator(ll.lng, ll.lat);
    const px = (x - this.origin[0]) * SCALE;
    const py = (y - this.origin[1]) * SCALE;
    // Pixels per scaled unit at the centre; pitch stretches the far side,
    // so candidates come from a wider box and are measured on screen.
    const unit = (512 * 2 ** this.map.getZoom()) / SCALE;
    const box = (4 * r) / unit;
    let best = -1;
    let bestD = r * r;
    for (let i = 0; i < this.count; i++) {
      const o = i * STRIDE;
      if (Math.abs(this.data[o] - px) > box || Math.abs(this.data[o + 1] - py) > box) continue;
      const p = this.map.project(this.lngLatOf(i));
      const d = (p.x - point.x) ** 2 + (p.y - point.y) ** 2;
      if (d <= bestD) { best = i; bestD = d; }
    }
    return best;
  }

  // [lng, lat] of tag `i` as drawn (float32 of the offsets).
  lngLatOf(i) {
    const o = i * STRIDE;
    const x = this.origin[0] + this.data[o] / SCALE;
    const y = this.origin[1] + this.data[o + 1] / SCALE;
    const lng = x * 360 - 180;
    const lat = (360 / Math.PI) * Math.atan(Math.exp(((180 - y * 360) * Math.PI) / 180)) - 90;
    return [lng, lat];
  }

  // The map draws the change with its next frame (Map.triggerRepaint).
  changed() {
    this.dirty = true;
  }

  onAdd(map, gl) {
    this.map = map;
    this.gl = gl;
    const p = gl.createProgram();
    gl.attachShader(p, compile(gl, gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(p, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(`tag layer program: ${gl.getProgramInfoLog(p)}`);
    this.program = p;
    this.loc = {
      matrix: gl.getUniformLocation(p, 'u_matrix'), size: gl.getUniformLocation(p, 'u_size'),
      radius: gl.getUniformLocation(p, 'u_radius'), rim: gl.getUniformLocation(p, 'u_rim'),
      fill: gl.getUniformLocation(p, 'u_fill'),
      pos: gl.getAttribLocation(p, 'a_pos'), opacity: gl.getAttribLocation(p, 'a_opacity'),
    };
    this.buffer = gl.createBuffer();
    this.vao = gl.createVertexArray();
    gl.bindVertexArray(this.vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.enableVertexAttribArray(this.loc.pos);
    gl.vertexAttribPointer(this.loc.pos, 2, gl.FLOAT, false, STRIDE * 4, 0);
    gl.enableVertexAttribArray(this.loc.opacity);
    gl.vertexAttribPointer(this.loc.opacity, 1, gl.FLOAT, false, STRIDE * 4, 8);
    gl.bindVertexArray(null);
    this.uploaded = 0;
    this.dirty = true;
  }

  onRemove(map, gl) {
    gl.deleteBuffer(this.buffer);
    gl.deleteVertexArray(this.vao);
    gl.deleteProgram(this.program);
    this.map = null;
    this.gl = null;
  }

  render(gl, options) {
    if (!this.count) return;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    if (this.uploaded !== this.data.length) {
      gl.bufferData(gl.ARRAY_BUFFER, this.data, gl.DYNAMIC_DRAW);
      this.uploaded = this.data.length;
    } else if (this.dirty) {
      gl.bufferSubData(gl.ARRAY_BUFFER, 0, this.data, 0, this.count * STRIDE);
    }
    this.dirty = false;
    // main · translate(origin) · scale(1 / SCALE), in float64.
    const m = options.defaultProjectionData.mainMatrix;
    const [ox, oy] = this.origin;
    const out = new Float32Array(16);
    for (let r = 0; r < 4; r++) {
      out[r] = m[r] / SCALE;
      out[4 + r] = m[4 + r] / SCALE;
      out[8 + r] = m[8 + r];
      out[12 + r] = m[r] * ox + m[4 + r] * oy + m[12 + r];
    }
    const dpr = window.devicePixelRatio || 1;
    const size = Math.ceil(2 * (this.radius + this.rim + 1) * dpr);
    gl.useProgram(this.program);
    gl.uniformMatrix4fv(this.loc.matrix, false, out);
    gl.uniform1f(this.loc.size, size);
    gl.uniform1f(this.loc.radius, this.radius * dpr);
    gl.uniform1f(this.loc.rim, this.rim * dpr);
    gl.uniform3fv(this.loc.fill, this.fill);
    gl.bindVertexArray(this.vao);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.drawArrays(gl.POINTS, 0, this.count);
    gl.bindVertexArray(null);
  }
}
