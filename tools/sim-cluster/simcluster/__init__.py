"""Simulated Kubernetes API server for Varneth's tests, benchmarks and demo."""
