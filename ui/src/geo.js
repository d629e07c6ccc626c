// The two affine transforms of a map's style metadata, each two rows
// [a, b, c]: the result is (a·u + b·v + c) per row.
export function affine(rows, u, v) {
  return [rows[0][0] * u + rows[0][1] * v + rows[0][2],
          rows[1][0] * u + rows[1][1] * v + rows[1][2]];
}

// Local metres [x, y] to [lng, lat], and back.
export const toLngLat = (meta, x, y) => affine(meta.lngLat, x, y);
export const toLocal = (meta, lng, lat) => affine(meta.local, lng, lat);

// A fence's rings in local metres as a GeoJSON polygon in lng/lat.
export function ringsToPolygon(meta, rings) {
  return {
    type: 'Polygon',
    coordinates: rings.map((ring) => {
      const pts = ring.map(([x, y]) => toLngLat(meta, x, y));
      if (pts.length) pts.push(pts[0]);
      return pts;
    }),
  };
}
