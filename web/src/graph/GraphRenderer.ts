// The GPU drawing of the graph on WebGL2: a dithered background, instanced
// edge quads and instanced node quads with a glow pass and a sphere pass.
// Buffers are kept and only grown.

const QUAD_VS = `#version 300 es
layout(location = 0) in vec2 a_corner;
out vec2 v_uv;
void main() {
  v_uv = a_corner;
  gl_Position = vec4(a_corner, 0.0, 1.0);
}`;

const BACKGROUND_FS = `#version 300 es
precision highp float;
uniform vec2 u_view;
out vec4 o;
float hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }
void main() {
  vec2 c = vec2(0.5 * u_view.x, (1.0 - 0.44) * u_view.y);
  float t = clamp(length(gl_FragCoord.xy - c) / (0.65 * max(u_view.x, u_view.y)), 0.0, 1.0);
  vec3 a = vec3(15.0, 17.0, 27.0) / 255.0;
  vec3 b = vec3(8.0, 9.0, 16.0) / 255.0;
  vec3 d = vec3(3.0, 4.0, 9.0) / 255.0;
  vec3 col = t < 0.5 ? mix(a, b, t / 0.5) : mix(b, d, (t - 0.5) / 0.5);
  col += (hash(gl_FragCoord.xy) * 2.0 - 1.0) / 255.0;
  o = vec4(col, 1.0);
}`;

// World → device pixels: (p * scale + pan) * dpr; clip space from there.
const EDGE_VS = `#version 300 es
layout(location = 0) in vec2 a_corner;
layout(location = 1) in vec4 a_seg;
uniform vec2 u_view;
uniform float u_scale;
uniform vec2 u_pan;
uniform float u_dpr;
uniform float u_width;
out float v_side;
void main() {
  vec2 p0 = (a_seg.xy * u_scale + u_pan) * u_dpr;
  vec2 p1 = (a_seg.zw * u_scale + u_pan) * u_dpr;
  vec2 d = p1 - p0;
  float len = length(d);
  vec2 dir = len > 1e-4 ? d / len : vec2(1.0, 0.0);
  vec2 nrm = vec2(-dir.y, dir.x);
  float t = a_corner.x * 0.5 + 0.5;
  vec2 p = mix(p0, p1, t) + nrm * a_corner.y * u_width * 0.5;
  v_side = a_corner.y;
  gl_Position = vec4(p.x / u_view.x * 2.0 - 1.0, 1.0 - p.y / u_view.y * 2.0, 0.0, 1.0);
}`;

const EDGE_FS = `#version 300 es
precision highp float;
uniform vec3 u_color;
uniform float u_alpha;
in float v_side;
out vec4 o;
void main() {
  float a = u_alpha * pow(1.0 - abs(v_side), 1.5);
  o = vec4(u_color * a, a);
}`;

const NODE_VS = `#version 300 es
layout(location = 0) in vec2 a_corner;
layout(location = 1) in vec3 a_node;
layout(location = 2) in vec3 a_color;
uniform vec2 u_view;
uniform float u_scale;
uniform vec2 u_pan;
uniform float u_dpr;
uniform float u_minRadius;
uniform float u_extent;
out vec2 v_corner;
out vec3 v_color;
out float v_radius;
out float v_index;
void main() {
  float rs = a_node.z * u_scale * u_dpr;
  float r = sqrt(rs * rs + u_minRadius * u_minRadius);
  vec2 c = (a_node.xy * u_scale + u_pan) * u_dpr;
  vec2 p = c + a_corner * r * u_extent;
  v_corner = a_corner * u_extent;
  v_color = a_color;
  v_radius = r;
  v_index = float(gl_InstanceID);
  gl_Position = vec4(p.x / u_view.x * 2.0 - 1.0, 1.0 - p.y / u_view.y * 2.0, 0.0, 1.0);
}`;

const GLOW_FS = `#version 300 es
precision highp float;
uniform float u_glow;
in vec2 v_corner;
in vec3 v_color;
out vec4 o;
void main() {
  float d = length(v_corner);
  if (d > 3.2) discard;
  float g = exp(-1.5 * d) * (1.0 - smoothstep(2.2, 3.2, d)) * u_glow * 0.22;
  o = vec4(v_color * g, 0.0);
}`;

const SPHERE_FS = `#version 300 es
precision highp float;
uniform float u_time;
in vec2 v_corner;
in vec3 v_color;
in float v_radius;
in float v_index;
out vec4 o;
void main() {
  float d2 = dot(v_corner, v_corner);
  float dist = sqrt(d2);
  float a = clamp((1.0 - dist) * v_radius + 0.5, 0.0, 1.0);
  if (a <= 0.0) discard;
  float z = sqrt(max(0.0, 1.0 - min(d2, 1.0)));
  vec3 n = vec3(v_corner, z);
  float diffuse = max(dot(n, normalize(vec3(-0.5, -0.62, 0.6))), 0.0);
  float shade = 0.42 + 0.72 * diffuse;
  float pulse = 0.5 + 0.5 * sin(u_time * 0.55 + v_index * 2.399963);
  float bright = max(max(v_color.r, v_color.g), v_color.b);
  float highlight = pow(diffuse, 20.0) * (0.42 + 0.22 * pulse);
  float rim = pow(1.0 - z, 3.0) * 0.30;
  vec3 col = v_color * shade + vec3(highlight + rim) * bright;
  o = vec4(col * a, a);
}`;

export const NODE_FLOATS = 6; // x, y, r, red, green, blue
export const EDGE_FLOATS = 4; // x0, y0, x1, y1

export interface DrawParams {
  scale: number;
  panX: number;
  panY: number;
  minRadius: number;
  time: number;
  glow: number;
  dpr: number;
  // Edge width factor of the "Edge width" setting (1 at its default).
  edgeWidth?: number;
}

interface Program {
  prog: WebGLProgram;
  u: Record<string, WebGLUniformLocation | null>;
}

class GrowBuffer {
  bytes = 0;
  count = 0;
  constructor(readonly buf: WebGLBuffer) {}
}

export class GraphRenderer {
  private readonly gl: WebGL2RenderingContext;
  private readonly progs: Program[] = [];
  private readonly bg: Program;
  private readonly edge: Program;
  private readonly glow: Program;
  private readonly sphere: Program;
  private readonly quad: WebGLBuffer;
  private readonly nodes: GrowBuffer;
  private readonly edges: GrowBuffer;
  private readonly highlight: GrowBuffer;
  private readonly vaos: WebGLVertexArrayObject[] = [];
  private readonly bgVao: WebGLVertexArrayObject;
  private readonly nodeVao: WebGLVertexArrayObject;
  private readonly edgeVao: WebGLVertexArrayObject;
  private readonly hlVao: WebGLVertexArrayObject;
  private width = 1;
  private height = 1;
  private lastError = 'none';
  private disposed = false;

  constructor(private readonly canvas: HTMLCanvasElement) {
    const gl = canvas.getContext('webgl2', { antialias: false, alpha: false, premultipliedAlpha: true, depth: false, stencil: false });
    if (!gl) throw new Error('WebGL2 is not available');
    this.gl = gl;
    this.bg = this.program(QUAD_VS, BACKGROUND_FS, ['u_view']);
    const common = ['u_view', 'u_scale', 'u_pan', 'u_dpr'];
    this.edge = this.program(EDGE_VS, EDGE_FS, [...common, 'u_width', 'u_color', 'u_alpha']);
    this.glow = this.program(NODE_VS, GLOW_FS, [...common, 'u_minRadius', 'u_extent', 'u_glow']);
    this.sphere = this.program(NODE_VS, SPHERE_FS, [...common, 'u_minRadius', 'u_extent', 'u_time']);
    this.quad = this.buffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    this.nodes = new GrowBuffer(this.buffer());
    this.edges = new GrowBuffer(this.buffer());
    this.highlight = new GrowBuffer(this.buffer());
    this.bgVao = this.vao(null, []);
    this.nodeVao = this.vao(this.nodes.buf, [[1, 3, 0], [2, 3, 3]], NODE_FLOATS);
    this.edgeVao = this.vao(this.edges.buf, [[1, 4, 0]], EDGE_FLOATS);
    this.hlVao = this.vao(this.highlight.buf, [[1, 4, 0]], EDGE_FLOATS);
    const err = gl.getError();
    if (err !== gl.NO_ERROR) throw new Error(`WebGL setup failed (error ${err})`);
  }

  resize(cssWidth: number, cssHeight: number, dpr: number) {
    const w = Math.max(1, Math.round(cssWidth * dpr));
    const h = Math.max(1, Math.round(cssHeight * dpr));
    if (this.canvas.width !== w) this.canvas.width = w;
    if (this.canvas.height !== h) this.canvas.height = h;
    this.width = w;
    this.height = h;
  }

  setNodes(data: Float32Array, count: number) {
    this.upload(this.nodes, data, count * NODE_FLOATS, count);
  }
  setEdges(data: Float32Array, count: number) {
    this.upload(this.edges, data, count * EDGE_FLOATS, count);
  }
  setHighlightEdges(data: Float32Array, count: number) {
    this.upload(this.highlight, data, count * EDGE_FLOATS, count);
  }

  // Bytes held in the instance buffers.
  get bufferBytes() {
    return this.nodes.bytes + this.edges.bytes + this.highlight.bytes;
  }

  draw(p: DrawParams) {
    const gl = this.gl;
    if (this.disposed || gl.isContextLost()) return;
    gl.viewport(0, 0, this.width, this.height);
    gl.disable(gl.DEPTH_TEST);
    gl.disable(gl.BLEND);

    gl.useProgram(this.bg.prog);
    gl.uniform2f(this.bg.u.u_view, this.width, this.height);
    gl.bindVertexArray(this.bgVao);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);

    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    const factor = p.edgeWidth ?? 1;
    this.drawEdges(this.edgeVao, this.edges.count, p, 1.6 * factor, [0.44, 0.56, 0.9], 0.3);
    this.drawEdges(this.hlVao, this.highlight.count, p, 2.6 * factor, [1, 0.86, 0.38], 0.95);

    if (this.nodes.count > 0) {
      gl.bindVertexArray(this.nodeVao);
      gl.blendFunc(gl.ONE, gl.ONE);
      this.nodeUniforms(this.glow, p, 3.2);
      gl.uniform1f(this.glow.u.u_glow, p.glow);
      gl.drawArraysInstanced(gl.TRIANGLE_STRIP, 0, 4, this.nodes.count);
      gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
      this.nodeUniforms(this.sphere, p, 1);
      gl.uniform1f(this.sphere.u.u_time, p.time);
      gl.drawArraysInstanced(gl.TRIANGLE_STRIP, 0, 4, this.nodes.count);
    }
    gl.bindVertexArray(null);
  }

  // The last GPU error seen, or "none". Asking waits for the GPU to catch up, so
  // it is not done on every frame, only when the diagnostic line is refreshed.
  glError(): string {
    const gl = this.gl;
    if (!this.disposed && !gl.isContextLost()) {
      const err = gl.getError();
      if (err !== gl.NO_ERROR) this.lastError = `0x${err.toString(16)}`;
    }
    return this.lastError;
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    const gl = this.gl;
    for (const v of this.vaos) gl.deleteVertexArray(v);
    for (const b of [this.quad, this.nodes.buf, this.edges.buf, this.highlight.buf]) gl.deleteBuffer(b);
    for (const p of this.progs) gl.deleteProgram(p.prog);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }

  private drawEdges(vao: WebGLVertexArrayObject, count: number, p: DrawParams, widthCss: number, color: number[], alpha: number) {
    if (count === 0) return;
    const gl = this.gl;
    gl.useProgram(this.edge.prog);
    this.viewUniforms(this.edge, p);
    gl.uniform1f(this.edge.u.u_width, widthCss * p.dpr);
    gl.uniform3f(this.edge.u.u_color, color[0], color[1], color[2]);
    gl.uniform1f(this.edge.u.u_alpha, alpha);
    gl.bindVertexArray(vao);
    gl.drawArraysInstanced(gl.TRIANGLE_STRIP, 0, 4, count);
  }

  private viewUniforms(prog: Program, p: DrawParams) {
    const gl = this.gl;
    gl.uniform2f(prog.u.u_view, this.width, this.height);
    gl.uniform1f(prog.u.u_scale, p.scale);
    gl.uniform2f(prog.u.u_pan, p.panX, p.panY);
    gl.uniform1f(prog.u.u_dpr, p.dpr);
  }

  private nodeUniforms(prog: Program, p: DrawParams, extent: number) {
    const gl = this.gl;
    gl.useProgram(prog.prog);
    this.viewUniforms(prog, p);
    gl.uniform1f(prog.u.u_minRadius, p.minRadius);
    gl.uniform1f(prog.u.u_extent, extent);
  }

  private upload(target: GrowBuffer, data: Float32Array, floats: number, count: number) {
    const gl = this.gl;
    if (this.disposed) return;
    const bytes = floats * 4;
    gl.bindBuffer(gl.ARRAY_BUFFER, target.buf);
    if (bytes > target.bytes) {
      target.bytes = Math.max(bytes, Math.ceil(target.bytes * 1.5), 4096);
      gl.bufferData(gl.ARRAY_BUFFER, target.bytes, gl.DYNAMIC_DRAW);
    }
    if (floats > 0) gl.bufferSubData(gl.ARRAY_BUFFER, 0, data, 0, floats);
    target.count = count;
  }

  private buffer(): WebGLBuffer {
    const b = this.gl.createBuffer();
    if (!b) throw new Error('WebGL buffer could not be created');
    return b;
  }

  // Attribute 0 is the quad corner; `attrs` are [location, size, offset in floats] of the instance buffer.
  private vao(instances: WebGLBuffer | null, attrs: [number, number, number][], stride = 0): WebGLVertexArrayObject {
    const gl = this.gl;
    const v = gl.createVertexArray();
    if (!v) throw new Error('WebGL vertex array could not be created');
    this.vaos.push(v);
    gl.bindVertexArray(v);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    if (instances) {
      gl.bindBuffer(gl.ARRAY_BUFFER, instances);
      for (const [loc, size, offset] of attrs) {
        gl.enableVertexAttribArray(loc);
        gl.vertexAttribPointer(loc, size, gl.FLOAT, false, stride * 4, offset * 4);
        gl.vertexAttribDivisor(loc, 1);
      }
    }
    gl.bindVertexArray(null);
    return v;
  }

  private program(vs: string, fs: string, uniforms: string[]): Program {
    const gl = this.gl;
    const shader = (type: number, src: string) => {
      const s = gl.createShader(type);
      if (!s) throw new Error('WebGL shader could not be created');
      gl.shaderSource(s, src);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) {
        const log = gl.getShaderInfoLog(s);
        gl.deleteShader(s);
        throw new Error(`WebGL shader failed: ${log}`);
      }
      return s;
    };
    const prog = gl.createProgram();
    if (!prog) throw new Error('WebGL program could not be created');
    const v = shader(gl.VERTEX_SHADER, vs);
    const f = shader(gl.FRAGMENT_SHADER, fs);
    gl.attachShader(prog, v);
    gl.attachShader(prog, f);
    gl.linkProgram(prog);
    gl.deleteShader(v);
    gl.deleteShader(f);
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error(`WebGL program failed: ${gl.getProgramInfoLog(prog)}`);
    const u: Program['u'] = {};
    for (const name of uniforms) u[name] = gl.getUniformLocation(prog, name);
    const p = { prog, u };
    this.progs.push(p);
    return p;
  }
}
