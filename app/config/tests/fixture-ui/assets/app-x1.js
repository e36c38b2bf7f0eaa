export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
export function greet(name) {
  return `Hallo, ${name}!`;
}
document.getElementById('app').textContent = greet('Welt');
